#include "frontend/calls.h"

#include <cstring>

#include "core/context.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "frontend/definitions.h"
#include "frontend/side_effects.h"
#include "frontend/syntax_tree.h"
#include "frontend/tags.h"

namespace {

void report(RequestContext &ctx, const char *text, Position pos, Ident name) {
  addTextMessageWithInfo(ctx, text, MessageClass::Error, pos, InfoClass::Ident, &name);
}

// Reports only and never rejects the call. A named argument gets its own message and still counts,
// so with at most 2 allowed, three arguments of which one is named give two messages.
void checkBuiltinArguments(RequestContext &ctx, Position pos, Ident name, const BuiltinSignature &builtin,
                           Node *args) {
  unsigned count = 0;
  for (Node *a = args; a; a = a->next) {
    ++count;
    if (reinterpret_cast<ArgNode *>(a)->name != kNoIdent) report(ctx, kKeywordParametersNotAllowed, pos, name);
  }
  if (count < builtin.minArgs) report(ctx, kTooFewParameters, pos, name);
  if (builtin.maxArgs != kUnlimitedArguments && count > builtin.maxArgs) report(ctx, kTooManyParameters, pos, name);
}

// A def, a class whose constructor is a def, or anything of compiled code.
bool callable(RequestContext &ctx, Ident name) {
  Node *record = globalDefinition(ctx, name);
  if (isDef(record)) return true;
  // A class that fails this test is not refused yet; compiled code may still define the name.
  if (isClass(record)) {
    Definition *constructor = reinterpret_cast<ClassRecord *>(record)->constructor;
    if (constructor && isDef(&constructor->header)) return true;
  }
  const DefinitionState &state = *ctx.definitions;
  return state.runtimeDefinition && state.runtimeDefinition(ctx, name).handle;
}

// ------------------------------------------------------------ editor paragraphs

enum class ParaClass { Neutral, Content, Paragraph };

bool onlyWhiteSpace(const TextNode *text) {
  // strchr also finds the NUL that ends its string, so a NUL byte in the text needs the second
  // test to count as content. Empty text counts as white space.
  for (std::uint32_t i = 0; i < text->length; ++i)
    if (!std::strchr(" \t\n\r", text->text[i]) || text->text[i] == '\0') return false;
  return true;
}

// The definition a tag call runs (for a class, its constructor).
Definition *definitionOfCall(RequestContext &ctx, const UserCallNode *call) {
  // The class record already found for the tag takes precedence over a lookup by name.
  if (call->classRecord) return calleeOf(call->classRecord);
  return calleeOf(globalDefinition(ctx, call->name));
}

ParaClass classify(RequestContext &ctx, Node *stmt, int depth);

ParaClass classByFlags(std::uint16_t flags) {
  // With both flags set, content wins.
  if (flags & kFlagInpara) return ParaClass::Content;
  if (flags & kFlagPara) return ParaClass::Paragraph;
  return ParaClass::Neutral;
}

ParaClass classifyCall(RequestContext &ctx, UserCallNode *call, int depth) {
  Definition *def = definitionOfCall(ctx, call);
  std::uint16_t flags = def ? def->flags : 0;
  // A transparent tag takes the class of the first statement in its body that is not neutral, and
  // falls back on its own flags when there is none. Bodies are searched at depths 0 to 31; from 32
  // on the flags alone decide, which bounds the recursion.
  if (flags & kFlagTranspara) {
    if (depth < 32) // a transparent tag inside a transparent tag ... ends somewhere
      for (Node *s = call->hasBody ? call->body : nullptr; s; s = s->next) {
        ParaClass c = classify(ctx, s, depth + 1);
        if (c != ParaClass::Neutral) return c;
      }
    return classByFlags(flags);
  }
  unsigned variant = call->header.kind;
  // Calls of these two kinds are content whatever their paragraph flags say; only the transparent
  // flag, handled above, comes before this.
  if (variant == kCallMethod || variant == kCallContext) return ParaClass::Content;
  return classByFlags(flags);
}

ParaClass classify(RequestContext &ctx, Node *stmt, int depth) {
  switch (stmt->kind) {
  case TKtext:
    return onlyWhiteSpace(reinterpret_cast<TextNode *>(stmt)) ? ParaClass::Neutral : ParaClass::Content;
  case TKmethodcall:
  case TKcallenv:
  case TKindexcall: return ParaClass::Content;
  default:
    if (isUserCall(stmt->kind)) return classifyCall(ctx, reinterpret_cast<UserCallNode *>(stmt), depth);
    return ParaClass::Neutral;
  }
}

Node *regroup(RequestContext &ctx, Node *body, Node *pp, bool nested);

// One pp call around a run of statements.
Node *paragraphCall(RequestContext &ctx, Node *run, Node *pp, bool nested) {
  auto *call = newNode<UserCallNode>(ctx, static_cast<NodeKind>(kCallGlobalClass), run->pos);
  call->name = idPp;
  call->hasBody = true;
  call->classRecord = pp;
  Definition *ppDef = calleeOf(pp);
  // A pp made here is regrouped once more when it holds paragraphs itself;
  // the pp calls that makes are left alone, or a run would be wrapped forever.
  call->body = !nested && ppDef && (ppDef->flags & kFlagContpara) ? regroup(ctx, run, pp, true) : run;
  return &call->header;
}

// Every run from a content statement up to the next paragraph statement
// becomes one pp call; neutral statements before a run stay outside it.
Node *regroup(RequestContext &ctx, Node *body, Node *pp, bool nested) {
  Node *result = nullptr;
  // `tail` is the link to be filled next, at first `result` itself, so an empty list needs no
  // special case.
  Node **tail = &result;
  Node *stmt = body;
  while (stmt) {
    Node *next = stmt->next;
    if (classify(ctx, stmt, 0) != ParaClass::Content) {
      // The statement is cut from the old list before it is appended; `next` was saved for that
      // reason.
      stmt->next = nullptr;
      *tail = stmt;
      tail = &stmt->next;
      stmt = next;
      continue;
    }
    // A run also takes in the neutral statements after its start. White space, text, white space,
    // a paragraph tag and text become white space, pp(text, white space), the paragraph tag and
    // pp(text).
    Node *run = stmt;
    Node *last = stmt;
    while (last->next && classify(ctx, last->next, 0) != ParaClass::Paragraph) last = last->next;
    stmt = last->next;
    // Ends the run, so that the pp body does not reach into the paragraph statement that follows.
    last->next = nullptr;
    *tail = paragraphCall(ctx, run, pp, nested);
    tail = &(*tail)->next;
  }
  return result;
}

bool holdsParagraphs(const Node *classRecord) {
  if (!isClass(classRecord)) return false;
  const Definition *constructor = reinterpret_cast<const ClassRecord *>(classRecord)->constructor;
  return constructor && (constructor->flags & kFlagContpara);
}

} // namespace

Node *makeCall(RequestContext &ctx, Position pos, Ident name, Node *args) {
  const DefinitionState &state = *ctx.definitions;
  BuiltinSignature builtin = state.builtin ? state.builtin(ctx, name) : BuiltinSignature{};
  // Built-ins are tried first, so a method or def of the same name does not take over the call.
  if (builtin.record) {
    checkBuiltinArguments(ctx, pos, name, builtin, args);
  } else if (ClassRecord *cls = classBeingCompiled(ctx); cls && findMethod(ctx, cls, name)) {
    auto *call = newNode<MethodCallNode>(ctx, TKmethodcall, pos);
    call->method = name;
    call->args = args;
    // The object is a bare Node: `this` needs nothing beyond its kind and position.
    call->object = allocNode(ctx, sizeof(Node), TKthis, pos);
    return &call->header;
  } else if (name != kNoIdent && !callable(ctx, name)) { // a name inserted by the repair is no new error
    // The undefined name still gets a TKcall below, with a null `builtin`.
    report(ctx, kUndefinedFunction, pos, name);
  }
  auto *call = newNode<CallNode>(ctx, TKcall, pos);
  call->function = name;
  call->args = args;
  call->builtin = builtin.record;
  return &call->header;
}

UserCallNode *makeTagCall(RequestContext &ctx, const TagCall &parts) {
  // A variant that is no user call kind is replaced by kCallGlobal, so the node's kind passes
  // isUserCall.
  std::uint8_t variant = isUserCall(parts.variant) ? parts.variant : static_cast<std::uint8_t>(kCallGlobal);
  auto *call = newNode<UserCallNode>(ctx, static_cast<NodeKind>(variant), parts.pos);
  call->name = parts.name;
  call->args = parts.args;
  call->hasBody = parts.hasBody;
  // Body and closing position are taken only along with hasBody; otherwise they are null and
  // kNoPosition, whatever `parts` holds.
  call->body = parts.hasBody ? parts.body : nullptr;
  call->classRecord = parts.classRecord;
  call->tagEnd = parts.tagEnd;
  call->closePos = parts.hasBody ? parts.closePos : kNoPosition;
  call->closeVariant = parts.closeVariant;
  fixArguments(ctx, call->args);
  // The body stays as parsed unless all three hold: editor mode, a class whose constructor has
  // kFlagContpara, and a global definition of pp to wrap with.
  if (call->hasBody && editorMode(ctx) && holdsParagraphs(call->classRecord))
    if (Node *pp = globalDefinition(ctx, idPp)) call->body = regroup(ctx, call->body, pp, false);
  return call;
}
