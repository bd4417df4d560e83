#include "frontend/tags.h"

#include "core/dynarray.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "frontend/definitions.h"
#include "frontend/tokens.h"

namespace {

constexpr std::size_t kInitialTagEntries = 16;

// What a tag name was found to call.
struct Callee {
  std::uint8_t variant = 0; // 0: nothing
  Node *record = nullptr;   // a def, environment or class of this request
  CompiledTag compiled;     // otherwise: a definition of compiled code
};

TagState &stateOf(const RequestContext &ctx) { return *ctx.tags; }
// The reference is tied to one slot, so after a push or pop it no longer stands for the innermost
// entry. Callers copy the name before they pop and ask again after a push.
TagEntry &innermost(TagState &t) { return t.entries[t.top]; }

// The name field also holds the block and table markers, which this test must keep apart from
// identifiers.
bool isUserEnvironment(const TagEntry &e) { return e.name > 0; }
bool closesImplicitly(std::uint16_t flags) { return flags & (kFlagAutoclose | kFlagHtml); }
// Paragraph-like for auto-closing: <defpara> without <deftranspara>.
bool isParagraphLike(std::uint16_t flags) { return (flags & kFlagPara) && !(flags & kFlagTranspara); }

TagDecision none() { return TagDecision{}; }

TagDecision decision(int token, ScanMode mode, Ident name = kNoIdent, std::uint8_t variant = 0) {
  return TagDecision{token, mode, false, name, variant, nullptr};
}

// A closing token for the innermost entry; the input that caused it is read again.
TagDecision rereadClose(Ident name, CloseVariant variant) {
  TagDecision d = decision(TokEndUserEnvironment, ScanMode::TEXT, name, variant);
  d.reread = true;
  return d;
}

// A new innermost entry with the contexts of the one below.
TagEntry &push(RequestContext &ctx, Position pos, std::int32_t name) {
  TagState &t = stateOf(ctx);
  if (t.top + 1 >= kTagStackSize) fatalError(ctx, kTooManyNestedTags, pos, nullptr);
  // Grows before the write: with 16 entries and top at 15, the new index 16 would lie just past
  // the end.
  if (static_cast<std::size_t>(t.top) + 1 >= t.capacity) {
    ExtendArray(ctx, t.entries, t.capacity);
    if (!t.entries) memoryLimitExceeded(ctx);
  }
  // Taken after the array was extended, since extending may move the entries.
  const TagEntry &below = innermost(t);
  TagEntry &entry = t.entries[++t.top];
  // Inheriting both contexts keeps the methods of an enclosing class reachable inside blocks and
  // plain environments.
  entry = TagEntry{name, below.objectContext, below.compiledContext, nullptr, 0};
  return entry;
}

void pop(TagState &t) {
  // Entry 0 is never removed, so innermost has an entry to return even when no tag is open.
  if (t.top > 0) --t.top;
}

// Step 1 of the opening decision: does `name` close an auto-closing innermost environment?
bool closesAutoclose(RequestContext &ctx, const TagEntry &open, Ident name) {
  if (!isUserEnvironment(open) || !(open.flags & kFlagAutoclose)) return false;
  // Such an environment can't directly contain itself: a second opening tag of the same name ends
  // the first.
  if (open.name == name) return true;
  return isParagraphLike(tagFlagsOf(globalDefinition(ctx, name))) && isParagraphLike(open.flags);
}

std::uint8_t variantFor(const Node *found, std::uint8_t defVariant) {
  // Relies on each class variant being numbered one above the def variant of the same origin.
  return isClass(found) ? defVariant + 1 : defVariant;
}

Callee lookupCallee(RequestContext &ctx, const TagEntry &open, Ident name) {
  if (Node *entry = globalEntry(ctx, name)) {
    if (Node *m = findMethod(ctx, classBeingCompiled(ctx), name)) return {variantFor(m, kCallMethod), m, {}};
    if (Node *m = findMethod(ctx, open.objectContext, name)) return {variantFor(m, kCallContext), m, {}};
    if (!isMethodMark(entry)) return {variantFor(entry, kCallGlobal), entry, {}};
  }
  const DefinitionState &defs = *ctx.definitions;
  if (open.compiledContext && defs.compiledMember) {
    CompiledTag member = defs.compiledMember(ctx, open.compiledContext, name);
    if (member.handle)
      return {static_cast<std::uint8_t>(member.kind == TKclass ? kCallContextClass : kCallContext), nullptr, member};
  }
  if (defs.runtimeDefinition) {
    CompiledTag found = defs.runtimeDefinition(ctx, name);
    if (found.handle)
      return {static_cast<std::uint8_t>(found.kind == TKclass ? kCallGlobalClass : kCallGlobal), nullptr, found};
  }
  return {};
}

bool runtimeTableHas(RequestContext &ctx, Ident name) {
  const DefinitionState &defs = *ctx.definitions;
  return defs.runtimeDefinition && defs.runtimeDefinition(ctx, name).handle;
}

TagDecision enterEnvironment(RequestContext &ctx, Position pos, Ident name, Node *definition, std::uint16_t flags,
                             TagDecision d) {
  TagEntry &entry = push(ctx, pos, name);
  entry.definition = definition;
  entry.flags = flags | kEnvironmentEntry;
  // For idSession the flag stays false, so endEmptyElement gives TokEndOfTag and leaves the entry
  // on the stack.
  stateOf(ctx).openedEnvironment = name != idSession;
  d.token = TokUserEnvironment;
  return d;
}

// Step 4 for a def, an environment or a class of this request.
TagDecision enterRecord(RequestContext &ctx, Position pos, Ident name, const Callee &callee) {
  TagDecision d = decision(TokUserTag, ScanMode::EXPR, name, callee.variant);
  Node *record = callee.record;
  if (!isClass(record)) {
    auto *def = reinterpret_cast<Definition *>(record);
    if (def->flags & kFlagHtml) d.mode = ScanMode::ATTR;
    // A def has no closing tag to wait for, so it leaves the stack alone.
    if (!isEnvironment(record)) return d;
    return enterEnvironment(ctx, pos, name, record, def->flags, d);
  }
  auto *cls = reinterpret_cast<ClassRecord *>(record);
  cls->flags |= kFlagUsed;
  d.classRecord = cls;
  Definition *constructor = cls->constructor;
  // After the message the class is still entered as an environment, with the flags of the class
  // itself, so its closing tag finds an open entry.
  if (!constructor) addTextMessageWithInfo(ctx, kConstructorNotDefined, MessageClass::Error, pos, InfoClass::Ident, &name);
  std::uint16_t flags = constructor ? constructor->flags : cls->flags;
  if (flags & kFlagHtml) d.mode = ScanMode::ATTR;
  if (constructor && !isEnvironment(&constructor->header)) return d;
  d = enterEnvironment(ctx, pos, name, record, flags, d);
  TagEntry &entry = innermost(stateOf(ctx));
  // One context replaces the other: the inherited compiled context is cleared so that members of
  // an outer compiled class are not found here. enterCompiled does the reverse.
  entry.objectContext = cls;
  entry.compiledContext = nullptr;
  return d;
}

// Step 4 for a definition of compiled code.
TagDecision enterCompiled(RequestContext &ctx, Position pos, Ident name, const Callee &callee) {
  const CompiledTag &tag = callee.compiled;
  // For a class the kind of its constructor decides whether the tag is a def call or opens an
  // environment.
  NodeKind kind = tag.kind == TKclass ? tag.constructorKind : tag.kind;
  if (kind == TKnone) {
    addTextMessageWithInfo(ctx, kConstructorNotDefined, MessageClass::Error, pos, InfoClass::Ident, &name);
    return none();
  }
  TagDecision d = decision(TokUserTag, tag.flags & kFlagHtml ? ScanMode::ATTR : ScanMode::EXPR, name, callee.variant);
  if (kind != TKdefenv) return d;
  d = enterEnvironment(ctx, pos, name, nullptr, tag.flags, d);
  // A compiled environment that is no class keeps the contexts it inherited from push.
  if (tag.kind == TKclass) {
    TagEntry &entry = innermost(stateOf(ctx));
    entry.compiledContext = tag.handle;
    entry.objectContext = nullptr;
  }
  return d;
}

TagDecision editorTableCell(RequestContext &ctx, Position pos, std::int32_t marker) {
  push(ctx, pos, marker);
  return decision(TokKvx, ScanMode::TABLECELL);
}

// Step 4 of the closing decision: the name of an open environment further
// out, with only implicitly closable environments in between?
bool openFurtherOut(const TagState &t, Ident name) {
  for (int i = t.top; i > 0; --i) {
    // The name is compared before the flags, so the environment sought may itself need an explicit
    // close. With a outside and an auto-closing b inside, a is found; if b had neither closing
    // flag, the search would stop at b. Blocks and table markers don't stop it.
    const TagEntry &e = t.entries[i];
    if (e.name == name) return true;
    if (isUserEnvironment(e) && !closesImplicitly(e.flags)) return false;
  }
  return false;
}

Ident innermostUserEnvironment(const TagState &t) {
  for (int i = t.top; i > 0; --i)
    if (isUserEnvironment(t.entries[i])) return static_cast<Ident>(t.entries[i].name);
  return kNoIdent;
}

} // namespace

void createTagState(RequestContext &ctx) {
  TagState *t = poolNew<TagState>(ctx);
  t->capacity = kInitialTagEntries;
  MakeArray(ctx, t->entries, t->capacity);
  if (!t->entries) memoryLimitExceeded(ctx);
  t->top = 0;
  t->openedEnvironment = false;
  // The base entry counts as a block without contexts, which gives the first push something to
  // copy from.
  t->entries[0] = TagEntry{kBlockEntry, nullptr, nullptr, nullptr, 0};
  ctx.tags = t;
  // ctx.errors must exist by now; through this hook messages can ask for the innermost
  // environment.
  ctx.errors->innermostEnvironment = innermostEnvironmentName;
}

void releaseTagState(RequestContext &ctx) {
  // The hook goes together with the state it reads; ctx.errors may already be gone here.
  if (ctx.errors) ctx.errors->innermostEnvironment = nullptr;
  ctx.tags = nullptr;
}

TagDecision decideOpenTag(RequestContext &ctx, Ident name, Position pos) {
  TagState &t = stateOf(ctx);
  const TagEntry &open = innermost(t);
  if (t.top > 0 && closesAutoclose(ctx, open, name)) {
    Ident closed = static_cast<Ident>(open.name);
    pop(t);
    return rereadClose(closed, kCloseAuto);
  }
  // Inside an editor table the expected row or cell tag is taken before any definition of that
  // name is looked up. The markers nest as table, row, cell.
  if (open.name == kTableMarker && name == idTr) return editorTableCell(ctx, pos, kRowMarker);
  if (open.name == kRowMarker && name == idTd) return editorTableCell(ctx, pos, kCellMarker);
  Callee callee = lookupCallee(ctx, open, name);
  if (callee.variant == 0) return none();
  return callee.record ? enterRecord(ctx, pos, name, callee) : enterCompiled(ctx, pos, name, callee);
}

TagDecision decideCloseTag(RequestContext &ctx, Ident name) {
  TagState &t = stateOf(ctx);
  const TagEntry &open = innermost(t);
  bool tableEnd = (open.name == kCellMarker && name == idTd) || (open.name == kRowMarker && name == idTr) ||
                  (open.name == kTableMarker && name == idTable);
  if (tableEnd) {
    pop(t);
    int token = innermost(t).name == kTableMarker ? TokTableEndMark : TokKvx;
    return decision(token, ScanMode::STATEMENT);
  }
  Node *entry = globalEntry(ctx, name);
  // A name unknown everywhere is no closing tag. With a compiled context open the decision is left
  // to the stack comparison below.
  if (!entry && !open.compiledContext && !runtimeTableHas(ctx, name)) return none();
  if (t.top > 0 && open.name == name) {
    pop(t);
    return decision(TokEndUserEnvironment, ScanMode::STATEMENT, name, kCloseExplicit);
  }
  // Closing a while an auto-closing b is innermost takes two rounds: the first closes b and asks
  // for a reread, the second finds a innermost and closes it explicitly. When a block entry is
  // innermost, nothing is closed this way.
  if (open.name != kBlockEntry && openFurtherOut(t, name)) {
    Ident closed = innermostUserEnvironment(t);
    pop(t);
    return rereadClose(closed, kCloseInner);
  }
  if (!entry || isMethodMark(entry)) return none();
  // The environment may have been closed implicitly earlier, so its late closing tag gives TokKvx
  // and pops nothing.
  if (closesImplicitly(tagFlagsOf(entry))) return decision(TokKvx, ScanMode::STATEMENT);
  return decision(TokEndUserEnvironment, ScanMode::STATEMENT, name, kCloseExplicit);
}

void pushBlock(RequestContext &ctx, Position pos) { push(ctx, pos, kBlockEntry); }

void popBlock(RequestContext &ctx) {
  TagState &t = stateOf(ctx);
  const TagEntry &open = innermost(t);
  // When an environment opened inside the block is still innermost, the stack stays as it is.
  if (t.top > 0 && open.name == kBlockEntry && !open.definition) pop(t);
}

TagDecision beginEditorTable(RequestContext &ctx, Position pos) {
  TagState &t = stateOf(ctx);
  const TagEntry &open = innermost(t);
  // Auto-closing paragraphs on top are closed one per call; the marker is pushed once none is left
  // there.
  if (t.top > 0 && isUserEnvironment(open) && (open.flags & kFlagAutoclose) && (open.flags & kFlagPara)) {
    Ident closed = static_cast<Ident>(open.name);
    pop(t);
    return rereadClose(closed, kCloseAuto);
  }
  push(ctx, pos, kTableMarker);
  return decision(TokTableMark, ScanMode::TEXT);
}

int endEmptyElement(RequestContext &ctx) {
  TagState &t = stateOf(ctx);
  // Without a freshly opened environment there is nothing to pop, and the tag ends like any other.
  if (!t.openedEnvironment) return TokEndOfTag;
  pop(t);
  t.openedEnvironment = false;
  return TokEmptyElementEnd;
}

// Without this reset a later endEmptyElement would pop an environment whose opening tag had
// already ended.
void endOfTag(RequestContext &ctx) { stateOf(ctx).openedEnvironment = false; }

// Closes one environment per call and gives none() at the first entry that needs an explicit
// close, so the caller has to repeat it to unwind several.
TagDecision closeAtEnd(RequestContext &ctx) {
  TagState &t = stateOf(ctx);
  const TagEntry &open = innermost(t);
  if (t.top == 0 || !isUserEnvironment(open) || !closesImplicitly(open.flags)) return none();
  Ident closed = static_cast<Ident>(open.name);
  pop(t);
  return rereadClose(closed, kCloseAtEnd);
}

const TagEntry &innermostEntry(const RequestContext &ctx) {
  TagState &t = stateOf(ctx);
  return innermost(t);
}

Ident innermostEnvironmentName(RequestContext &ctx) {
  // As the error hook this may be asked when there is no tag state.
  if (!ctx.tags) return kNoIdent;
  const TagEntry &open = innermostEntry(ctx);
  return isUserEnvironment(open) ? static_cast<Ident>(open.name) : kNoIdent;
}

// Counts blocks and table markers as well as environments, but not the base entry.
int openTagCount(const RequestContext &ctx) { return stateOf(ctx).top; }
