// Units written by hand with the code writer and run as pages: what the
// client received, then the fatal error that ended the run, if any
// ("text|error: Undefined variable : x").
#pragma once

#include <string>
#include <string_view>

#include "codegen/code_unit.h"
#include "codegen/code_writer.h"
#include "eval_outcome.h"
#include "interp/frame.h"
#include "interp/interpreter.h"
#include "interp/operators.h"
#include "server/page_run.h"

struct UnitBuilder {
  RequestContext &ctx;
  CodeUnit &u;
  Position pos{1, 1, 0};

  explicit UnitBuilder(RequestContext &c) : ctx(c), u(*newCodeUnit(c)) {
    u.mainOffset = 0;
    u.initOffset = -1;
    u.slotCount = 0;
  }
  Ident name(std::string_view text) { return internIdent(ctx, text); }
  std::uint32_t here() const { return u.length; }
  // The next instruction comes from source line `line`.
  UnitBuilder &line(std::uint16_t l) {
    addPosition(ctx, u, u.length + (u.length % 2), {l, 1, 0});
    return *this;
  }
  UnitBuilder &text(std::string_view t) {
    emitText(ctx, u, t.data(), static_cast<std::uint32_t>(t.size()));
    return *this;
  }
  UnitBuilder &op(Op o) {
    emitOp(ctx, u, o);
    return *this;
  }
  UnitBuilder &word(Op o, std::uint16_t w) {
    emitWordOp(ctx, u, o, w);
    return *this;
  }
  UnitBuilder &var(std::string_view n) { return word(Op::LOAD_VAR, name(n)); }
  UnitBuilder &place(std::string_view n) { return word(Op::PLACE_VAR, name(n)); }
  UnitBuilder &field(std::string_view n) { return word(Op::LOAD_FIELD, name(n)); }
  UnitBuilder &integer(std::int32_t i) {
    emitInteger(ctx, u, i);
    return *this;
  }
  UnitBuilder &string(std::string_view s) {
    emitStringConstant(ctx, u, s.data(), static_cast<std::uint32_t>(s.size()));
    return *this;
  }
  UnitBuilder &constant(const Value &v) {
    emitConstant(ctx, u, v);
    return *this;
  }
  UnitBuilder &binary(char opCode) {
    emitByteOp(ctx, u, Op::BINARY, static_cast<std::uint8_t>(opCode));
    return *this;
  }
  UnitBuilder &binary(Operator o) {
    emitByteOp(ctx, u, Op::BINARY, static_cast<std::uint8_t>(o));
    return *this;
  }
  UnitBuilder &unary(Operator o) {
    emitByteOp(ctx, u, Op::UNARY, static_cast<std::uint8_t>(o));
    return *this;
  }
  UnitBuilder &print() { return op(Op::PRINT); }
  // `name = <value pushed before>;` as a statement.
  UnitBuilder &assignTo(std::string_view n) { return place(n).op(Op::ASSIGN).op(Op::POP); }
  std::uint32_t jump(Op o) { return emitJump(ctx, u, o); }
  void patch(std::uint32_t at) { patchJump(ctx, u, at, u.length, pos); }
  void jumpTo(Op o, std::uint32_t target) { emitJumpTo(ctx, u, o, target, pos); }
  std::uint32_t begin(Op o) { return beginBody(ctx, u, o); }
  void mark(std::uint32_t at, std::uint32_t field) { markBodyOffset(ctx, u, at, field, pos); }
  void end(std::uint32_t at) { endBody(ctx, u, at, pos); }
};

// Runs the unit as a page, with the output going to the client; the page's
// output without the response head and without an error page.
inline std::string runAsPage(RequestFixture &request, CodeUnit &unit) {
  RequestContext &ctx = request.context();
  std::string error;
  try {
    runPage(ctx, unit);
  } catch (const RequestAborted &) {
    error = "|error: " + loggedError(request.errorLog());
  }
  flushClient(ctx);
  std::string output = request.clientOutput();
  std::size_t body = output.find("\r\n\r\n");
  if (body != std::string::npos) output.erase(0, body + 4);
  // After an error: what the page wrote before it, without the error page.
  if (!error.empty()) output = output.substr(0, output.find("</table> </table> </table>\n"));
  return output + error;
}

// Builds a unit with `build` (main code; END is added) and runs it.
template <class Build> std::string runPageOf(Build build) {
  RequestFixture request;
  UnitBuilder b(request.context());
  build(b);
  b.op(Op::END);
  return runAsPage(request, b.u);
}
