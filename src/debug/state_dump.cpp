#include "debug/state_dump.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/predefined_idents.h"
#include "debug/error_page.h"
#include "interp/frame.h"
#include "interp/interpreter.h"
#include "interp/tuple_table.h"

namespace {

// Null for any other type, so callers use it as the type test too.
Tuple *tupleOf(const Value &v) { return v.type == ValueType::Tuple ? v.tuple : nullptr; }
bool hasFields(const Value &v) { return tupleOf(v) && tupleOf(v)->count > 0; }

// The procedure a frame runs; 0 for the page and closure frames.
Ident procedureOf(const Frame &f) { return f.header ? readU16(f.header + kProcName) : kNoIdent; }

Position callPosition(RequestContext &ctx, const Frame &f) {
  // The instruction pointer is turned into an offset within its unit: code starting at 1000 and a
  // call at 1024 give 24. Without a call or a unit there is no position.
  CodeUnit *unit = f.callInstruction ? unitHolding(ctx, f.callInstruction) : nullptr;
  if (!unit) return kNoPosition;
  return positionAt(ctx, *unit, static_cast<std::uint32_t>(f.callInstruction - unit->code));
}

void writeProcedureName(RequestContext &ctx, const Frame &f) {
  if (const char *name = procedureOf(f) ? identText(ctx, procedureOf(f)) : nullptr) writeHtml(ctx, name, Escaping::On);
}

// Frames from the running procedure outwards to the page's main frame.
template <class F> void forEachFrame(RequestContext &ctx, F visit) {
  // When no procedure is running, the walk starts at the page's own frame and so still visits one.
  InterpState &state = interpState(ctx);
  for (Frame *f = state.frame ? state.frame : &state.pageFrame; f; f = f->callerFrame) visit(*f);
}

// Whether the component editor's wrapper call runs `f` (and so the short
// hierarchy hides it): the nearest wrapper frame around it shares its
// caller's locals.
bool insideWrapper(const Frame &f) {
  const Frame *caller = f.callerFrame;
  if (!caller) return false;
  // The search starts at the caller, so a wrapper frame does not count as its own wrapper. A
  // wrapper without a locals tuple hides nothing.
  for (const Frame *w = caller; w; w = w->callerFrame)
    if (procedureOf(*w) == idUnderscoreCompEditWrapper)
      return tupleOf(w->locals) && tupleOf(w->locals) == tupleOf(caller->locals);
  return false;
}

enum class Hierarchy { Short, Complete };

void writeCallHierarchy(RequestContext &ctx, TupleView &view, Hierarchy form) {
  sinkPutString(ctx, form == Hierarchy::Short ? "<p><item id=\"ch\">\n<h2> Call Hierarchy </h2>\n"
                                              : "<p><item id=\"chfull\"><h2> Complete Call Hierarchy </h2>\n\n");
  sinkPutString(ctx, "<table cellspacing=0 cellpadding=5 borderwidth=0 border=1>\n");
  sinkPutString(ctx, "<tr><th>Level</th><th>Procedure/Function</th><th>Local Variables</th><th>Called by</th></tr>\n");
  bool hide = false;
  int level = 0;
  forEachFrame(ctx, [&](Frame &f) {
    // Frames come innermost first: hiding starts at a frame run by the wrapper and lasts until the
    // wrapper's own frame has been passed, which is why it is reset only after the row.
    if (insideWrapper(f)) hide = true;
    if (form == Hierarchy::Complete || !hide) {
      sinkPrintf(ctx, "<tr><td>%i</td><td>", level);
      writeProcedureName(ctx, f);
      sinkPutString(ctx, "</td><td>");
      view.setPath({TupleView::localsRoot(level)});
      if (Tuple *locals = tupleOf(f.locals)) view.linkForm(locals);
      sinkPutString(ctx, "</td><td>");
      if (f.callInstruction) sourceLink(ctx, callPosition(ctx, f), nullptr);
      sinkPutString(ctx, "</td></tr>\n");
      // Counts written rows only: with two of five frames hidden, the short table runs from 0 to 2
      // and the complete one from 0 to 4.
      ++level;
    }
    if (procedureOf(f) == idUnderscoreCompEditWrapper) hide = false;
  });
  sinkPutString(ctx, "</table></item>\n");
}

// Points at the live scope value; nothing is copied.
struct Scope {
  const Value *tuple;
  Ident name;
  const char *link; // the head's link
  const char *item; // the section's item and heading
};

void writeLocalItems(RequestContext &ctx, TupleView &view) {
  const Frame &page = interpState(ctx).pageFrame;
  int n = 0;
  forEachFrame(ctx, [&](Frame &f) {
    // Counted before the test for empty locals, so the levels match the complete hierarchy: if
    // frame 2 has no variables, the headings read 0, 1, 3.
    int level = n++;
    Tuple *locals = tupleOf(f.locals);
    if (!locals || locals->count == 0) return;
    sinkPrintf(ctx, "<item id=\"T%i\">\n<h2> Local Variables ", view.number(locals));
    if (procedureOf(f)) {
      sinkPutString(ctx, "of ");
      writeProcedureName(ctx, f);
    }
    sinkPrintf(ctx, " Level %i </h2>\n", level);
    if (f.callInstruction) {
      sinkPutString(ctx, " called from ");
      sourceLink(ctx, callPosition(ctx, f), nullptr);
      sinkPutChar(ctx, '\n');
    }
    view.setPath({TupleView::localsRoot(level)});
    // This section is the tuple's item, so it is taken off the list that dumpState writes at the
    // end; otherwise its number would appear twice.
    view.clearOwnItem(locals);
    view.tableForm(locals, 0);
    Tuple *object = tupleOf(f.thisObject);
    // The page's object appears only with the page frame; other frames show their object when it
    // is a different one.
    if (object && (&f == &page || object != tupleOf(page.thisObject))) {
      view.setPath({TupleView::localsRoot(level), idThis});
      view.clearOwnItem(object);
      view.tableForm(object, 0);
    }
    sinkPutString(ctx, "</item>\n");
  });
}

} // namespace

void dumpState(RequestContext &ctx, Position pos) {
  // Returns before itemMode is touched: a request without an interpreter has no state to show.
  if (!ctx.interp) return;
  ErrorState &errors = *ctx.errors;
  bool itemModeBefore = errors.itemMode;
  errors.itemMode = true;
  // Puts itemMode back on every way out of the function, an exception included.
  struct Restore {
    bool &flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{errors.itemMode, itemModeBefore};

  const SourceFile *file = sourceFile(ctx, pos.file);
  if (file && file->kind == SourceKind::File) {
    sinkPutString(ctx, "<p>Click here to open source window: ");
    sourceLink(ctx, pos, nullptr);
  }
  InterpState &state = interpState(ctx);
  TupleView view(ctx);
  // The order here is that of the links at the head, and the references below pick the scopes by
  // index; the sections follow in another order.
  const Scope scopes[] = {
      {&state.globalScope, idGl, "<itemlink id=\"globvars\">Global Variables</itemlink>&nbsp;",
       "<item id=\"globvars\">\n<h2> Global Variables gl. </h2>\n"},
      {&state.formScope, idFf, "<itemlink id=\"formvars\">Form Variables</itemlink>&nbsp;",
       "<item id=\"formvars\">\n<h2> Form Variables ff. </h2>\n"},
      {&state.pageScope, idPage, "<itemlink id=\"pagevars\">Page Variables</itemlink>&nbsp;",
       "<item id=\"pagevars\">\n<h2> Page Variables page. </h2>\n"},
      {&state.sessionScope, idSe, "<itemlink id=\"sessionvars\">Session Variables</itemlink>",
       "<item id=\"sessionvars\">\n<h2> Session Variables se. </h2>\n"},
  };
  const Scope &global = scopes[0], &form = scopes[1], &page = scopes[2], &session = scopes[3];
  // References to the scopes elsewhere show as se, gl or ff.
  for (const Scope *s : {&session, &global, &form}) {
    // The page scope gets no such mark.
    if (Tuple *t = tupleOf(*s->tuple)) {
      view.setPath({s->name});
      view.markShown(t);
    }
  }
  sinkPutString(ctx, "<errorhead1><p>\n");
  // Uses the same test as the section loop below, so no link leads to a missing section.
  for (const Scope &s : scopes)
    if (hasFields(*s.tuple)) sinkPutString(ctx, s.link);
  sinkPutString(ctx, "<br><itemlink id=\"ch\">Call Hierarchy</itemlink><errorhead2>");

  writeCallHierarchy(ctx, view, Hierarchy::Short);
  // Only component developers also get the frames that the short form hides.
  if (errors.componentLevel > 0) writeCallHierarchy(ctx, view, Hierarchy::Complete);

  for (const Scope *s : {&page, &session, &global, &form}) {
    if (!hasFields(*s->tuple)) continue;
    sinkPutString(ctx, s->item);
    view.setPath({s->name});
    view.tableForm(tupleOf(*s->tuple), 0);
    sinkPutString(ctx, "</item>\n");
  }
  writeLocalItems(ctx, view);
  // Comes last, after writeLocalItems has removed the tuples it wrote itself.
  view.forEachOwnItem([&](Tuple *t) {
    sinkPrintf(ctx, "<item id=\"T%i\">\n<h2> Tuple ", view.number(t));
    view.writePathText();
    sinkPutString(ctx, "</h2></a>");
    view.tableForm(t, 0);
    sinkPutString(ctx, "</item>\n");
  });
}

void writeCallTrace(RequestContext &ctx, char *buffer, std::size_t size) {
  buffer[0] = '\0';
  if (!ctx.values || !ctx.values->currentPosition || !ctx.interp) return;
  std::size_t used = 0;
  Position at = ctx.values->currentPosition(ctx);
  forEachFrame(ctx, [&](Frame &f) {
    if (used + 1 >= size) return;
    const char *name = procedureOf(f) ? identText(ctx, procedureOf(f)) : nullptr;
    const char *file = at.file ? sourceFileName(ctx, at.file) : nullptr;
    int n = std::snprintf(buffer + used, size - used, "%s %d/%d in %s\n", file ? file : "(no file)",
                          static_cast<int>(at.line), static_cast<int>(at.column), name ? name : "the page");
    used = n < 0 ? size : std::min(size - 1, used + static_cast<std::size_t>(n));
    at = f.callInstruction ? callPosition(ctx, f) : kNoPosition;
  });
}
