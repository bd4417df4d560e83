#include "interp/computed_text.h"

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "core/context.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/runtime_error.h"
#include "frontend/definitions.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "interp/interpreter.h"

namespace {

// The front end treats the text as computed while it is parsed: static
// includes are checked but include nothing, and tags and superclasses may
// name definitions of the running code.
class RunTimeTextParse {
public:
  explicit RunTimeTextParse(RequestContext &ctx) : defs_(*ctx.definitions), outer_(defs_.runTimeText) {
    defs_.runTimeText = true;
  }
  ~RunTimeTextParse() { defs_.runTimeText = outer_; }
  RunTimeTextParse(const RunTimeTextParse &) = delete;
  RunTimeTextParse &operator=(const RunTimeTextParse &) = delete;

private:
  DefinitionState &defs_;
  bool outer_;
};

[[noreturn]] void syntaxErrorPage(RequestContext &ctx, const Value &text) {
  sendResponseHead(ctx);
  sinkWrite(ctx, "<h1>Syntax errors in computed korvex</h1>\n");
  sinkWrite(ctx, "The following text was given to the ? tag with korvex format\n<p>\n");
  sinkWrite(ctx, "<pre>\n");
  writeHtml(ctx, text.bytes, Escaping::On, text.length);
  sinkWrite(ctx, "</pre>");
  sinkWrite(ctx, "The following errors were detected \n<p>\n");
  printMessages(ctx);
  runtimeError(ctx, kComputedSyntaxErrors);
}

} // namespace

void interpretString(RequestContext &ctx, const Value &text, const Value &hostVars) {
  Node *tree;
  {
    RunTimeTextParse computed(ctx);
    openTextSource(ctx, text.bytes ? text.bytes : "", text.length);
    beginPageScan(ctx);
    setCompiledClean(ctx);
    tree = parsePage(ctx);
  }
  if (!compiledClean(ctx)) syntaxErrorPage(ctx, text);
  // The text's definitions join the run-time table for the rest of the
  // request; the unit is no base for later units.
  CodeState &code = *ctx.code;
  CodeUnit *base = code.installed;
  CodeUnit *unit = compileUnit(ctx, tree, true);
  installUnit(ctx, *unit);
  code.installed = base;
  run(ctx, *unit, static_cast<std::uint32_t>(unit->mainOffset), hostVars);
}
