// What the page libraries ask the server about itself: _shelltemp,
// _serverdocroot, the last call through an object (_GetLastIdId,
// _GetLastIdObject), and the chain of running calls (_GetCallerName,
// _GetCallerPosition).
//
// The call chain. `level` 0 is the frame of the code that calls the
// built-in: a procedure, an environment body, a body closure, or the page.
// Each level further follows the frame's caller link; a <defbody> body shares
// the frame record of the definition its text belongs to, so its caller is
// that definition's caller. Past the outermost frame (the page) the walk
// stays there. A negative level counts as 0.
//
// _GetCallerName(level, which):
//   which 0  the definition the frame runs (for a body, the definition whose
//            text holds the body)
//   which 1  the definition whose code holds the instruction that started
//            the frame: for a procedure the caller's definition, for a body
//            or closure the environment running its <defbody>
// Null for the page, for a closure's own definition, and for other `which`.
//
// _GetCallerPosition(level, kind):
//   kind 0  call:       where the frame's definition was called
//   kind 1  current:    where the frame's code stands: at level 0 the call
//                       of this built-in, further out the call it waits for
//   kind 2  definition: where the code of the definition the frame runs
//                       begins (its first instruction)
//   kind 3  body:       where the body passed to the frame's current call
//                       begins (Null when that call has none)
//   kind 4  page:       where the page's own code stands, whatever the level
// A tag call stands where its name begins. Null when the frame has no such
// position, and for other kinds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/idents.h"
#include "core/pool.h"
#include "core/positions.h"
#include "interp/frame.h"
#include "interp/interpreter.h"

namespace {

Value textResult(RequestContext &ctx, std::optional<std::string_view> text) {
  return text ? newStringResult(ctx, *text) : nullValue();
}

// _shelltemp(): the option `shelltemp`, or Null when unset.
void builtinShelltemp(RequestContext &ctx, int, StackSlot *args) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  setResult(args, textResult(ctx, config ? config->text(Option::Shelltemp) : std::nullopt));
}

// _serverdocroot([url]): the file the URL path maps to, or Null when that
// path would be too long.
void builtinServerdocroot(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view url = count > 0 ? bytesOf(argument(ctx, args, 0, ValueType::String)) : "/";
  std::string path = ctx.env->mapUrlToFile ? ctx.env->mapUrlToFile(url) : std::string();
  Value result = path.empty() ? nullValue() : newStringResult(ctx, path);
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// _GetLastIdId(): the name used by the most recent call through an object.
void builtinGetLastIdId(RequestContext &ctx, int, StackSlot *args) {
  Ident name = interpState(ctx).lastCallName;
  const char *text = name ? identText(ctx, name) : nullptr;
  setResult(args, text ? newStringResult(ctx, std::string_view(text, identLength(ctx, name))) : nullValue());
}

// _GetLastIdObject(): the object of that call, as the state holds it.
void builtinGetLastIdObject(RequestContext &ctx, int, StackSlot *args) {
  setResult(args, interpState(ctx).lastCallObject);
}

// ---- the call chain

// A frame of the chain and the frame one step further in (null at level 0),
// whose call the frame is waiting for.
struct ChainPoint {
  const Frame *frame;
  const Frame *inner;
};

ChainPoint frameAt(InterpState &state, std::int32_t level) {
  ChainPoint p{state.frame, nullptr};
  for (std::int32_t i = 0; i < level && p.frame->callerFrame; ++i) p = {p.frame->callerFrame, p.frame};
  return p;
}

ChainPoint outermost(ChainPoint p) {
  while (p.frame->callerFrame) p = {p.frame->callerFrame, p.frame};
  return p;
}

std::optional<std::string_view> definitionName(RequestContext &ctx, const Frame *frame) {
  if (!frame || !frame->header) return std::nullopt;
  Ident name = readU16(frame->header + kProcName);
  const char *text = identText(ctx, name);
  if (!text) return std::nullopt;
  return std::string_view(text, identLength(ctx, name));
}

// _GetCallerName([level [, which]])
void builtinGetCallerName(RequestContext &ctx, int count, StackSlot *args) {
  std::int32_t level = integerArgument(ctx, count, args, 0, 0);
  std::int32_t which = integerArgument(ctx, count, args, 1, 0);
  const Frame *frame = frameAt(interpState(ctx), level < 0 ? 0 : level).frame;
  std::optional<std::string_view> name;
  if (which == 0) name = definitionName(ctx, frame);
  if (which == 1) name = definitionName(ctx, frame->bodyFrame ? frame->bodyFrame : frame->callerFrame);
  setResult(args, textResult(ctx, name));
}

Position positionOf(RequestContext &ctx, const std::uint8_t *at, CodeUnit *unit = nullptr) {
  if (!at) return kNoPosition;
  if (!unit) unit = unitHolding(ctx, at);
  if (!unit) return kNoPosition;
  return positionAt(ctx, *unit, static_cast<std::uint32_t>(at - unit->code));
}

Position callPosition(RequestContext &ctx, ChainPoint p) { return positionOf(ctx, p.frame->callInstruction); }

Position currentPosition(RequestContext &ctx, ChainPoint p) {
  if (p.inner) return positionOf(ctx, p.inner->callInstruction);
  const Machine *m = interpState(ctx).running;
  return m ? positionOf(ctx, m->ip, &m->unit) : kNoPosition;
}

// The first position recorded inside the definition's code (which lies
// between its first instruction and its header).
Position definitionPosition(RequestContext &ctx, ChainPoint p) {
  const Frame &f = *p.frame;
  if (!f.header || !f.unit) return kNoPosition;
  std::int64_t end = f.header - f.unit->code;
  std::int64_t start = end + readI16(f.header + kProcBack);
  const PositionTable *table = unitPositions(ctx, *f.unit);
  if (start < 0 || !table) return kNoPosition;
  const PositionEntry *entries = table->entries, *last = entries + table->count;
  const PositionEntry *first = std::lower_bound(
      entries, last, start, [](const PositionEntry &e, std::int64_t offset) { return e.codeOffset < offset; });
  if (first == last || first->codeOffset >= end) return kNoPosition;
  return entryPosition(*first);
}

Position bodyPosition(RequestContext &ctx, ChainPoint p) {
  return positionOf(ctx, p.frame->bodyCode, p.frame->bodyCode ? p.frame->bodyUnit : nullptr);
}

Position pagePosition(RequestContext &ctx, ChainPoint p) { return currentPosition(ctx, outermost(p)); }

using PositionKind = Position (*)(RequestContext &ctx, ChainPoint p);
constexpr PositionKind kPositionKinds[] = {callPosition, currentPosition, definitionPosition, bodyPosition,
                                           pagePosition};

Value positionTuple(RequestContext &ctx, Position pos) {
  Value result;
  Tuple *t = newTupleValue(ctx, result);
  const char *file = sourceFileName(ctx, pos.file);
  Value fileValue = nullValue();
  if (file && *file) {
    StringRef s = dupString(ctx, file, static_cast<std::uint32_t>(std::char_traits<char>::length(file)));
    fileValue = stringValue(s.bytes, s.length);
  }
  appendField(ctx, t, internIdent(ctx, "File"))->value = fileValue;
  appendField(ctx, t, internIdent(ctx, "Line"))->value = integerValue(pos.line);
  appendField(ctx, t, internIdent(ctx, "Column"))->value = integerValue(pos.column);
  result.flags = kTemporary;
  return result;
}

// _GetCallerPosition([level [, kind]])
void builtinGetCallerPosition(RequestContext &ctx, int count, StackSlot *args) {
  std::int32_t level = integerArgument(ctx, count, args, 0, 0);
  std::int32_t kind = integerArgument(ctx, count, args, 1, 0);
  if (kind < 0 || kind >= static_cast<std::int32_t>(std::size(kPositionKinds))) return setResult(args, nullValue());
  Position pos = kPositionKinds[kind](ctx, frameAt(interpState(ctx), level < 0 ? 0 : level));
  setResult(args, hasPosition(pos) ? positionTuple(ctx, pos) : nullValue());
}

} // namespace

extern const BuiltinEntry kSystemBuiltins[] = {
    {"_shelltemp", builtinShelltemp, 0, 0, ""},
    {"_serverdocroot", builtinServerdocroot, 0, 1, ""},
    {"_GetCallerPosition", builtinGetCallerPosition, 1, 2, ""},
    {"_GetCallerName", builtinGetCallerName, 1, 2, ""},
    {"_GetLastIdId", builtinGetLastIdId, 0, 0, ""},
    {"_GetLastIdObject", builtinGetLastIdObject, 0, 0, ""},
    {"", nullptr, 0, 0, nullptr},
};
