// Units assembled by hand with the encoding helpers, the way the code
// generator lays out a page: main code, procedures and classes behind it,
// the initialisation part and the slot names.
#pragma once

#include <string_view>

#include "codegen/code_unit.h"
#include "codegen/code_writer.h"
#include "codegen/icode_file.h"
#include "codegen/instruction.h"
#include "core/context.h"

namespace sample {

inline Ident name(RequestContext &ctx, std::string_view text) { return internIdent(ctx, text); }
inline Position at(std::uint16_t line, std::uint16_t column, std::uint16_t file) { return {line, column, file}; }

// A page using every instruction layout: text, constants of every form,
// variables, an <if>, a <while> with <break>, a <forin> with separator, a
// <dbquery> with sections, <assign>, a built-in call, a tag call with named
// arguments and a body, <mail>, a def with a default, a class with a method
// and an inherited class, the initialisation part and the slot names.
// Positions point into source file `file`.
inline CodeUnit &pageUnit(RequestContext &ctx, std::uint16_t file) {
  CodeUnit &u = *newCodeUnit(ctx);
  Ident len = name(ctx, "len"); // a built-in: its number must stay below 256
  Ident visitor = name(ctx, "visitor"), list = name(ctx, "list"), row = name(ctx, "row");
  Ident box = name(ctx, "box"), width = name(ctx, "width"), to = name(ctx, "to");
  Ident greet = name(ctx, "greet"), who = name(ctx, "who"), times = name(ctx, "times");
  Ident point = name(ctx, "Point"), shape = name(ctx, "Shape"), move = name(ctx, "move");
  Ident x = name(ctx, "x"), i = name(ctx, "i");
  Position p = at(1, 1, file);

  u.mainOffset = 0;
  addPosition(ctx, u, u.length, at(1, 1, file));
  emitText(ctx, u, "<p>Hello ", 9);
  addPosition(ctx, u, u.length, at(1, 10, file));
  emitWordOp(ctx, u, Op::LOAD_VAR, visitor);
  emitOp(ctx, u, Op::PRINT);
  // constants
  Value real = realValue(2.5);
  emitInteger(ctx, u, -128);
  emitInteger(ctx, u, 300);
  emitInteger(ctx, u, 100000);
  emitStringConstant(ctx, u, "short", 5);
  emitStringConstant(ctx, u, "a longer string", 15);
  emitConstant(ctx, u, real);
  emitConstant(ctx, u, errorValue());
  emitOp(ctx, u, Op::PUSH_NULL);
  emitOp(ctx, u, Op::PUSH_TRUE);
  emitOp(ctx, u, Op::PUSH_EMPTY_TUPLE);
  emitByteOp(ctx, u, Op::BINARY, '+');
  emitByteOp(ctx, u, Op::UNARY, 95);
  emitByteOp(ctx, u, Op::PRINT_FORMAT, 3);
  emitOp(ctx, u, Op::POP);
  // <if x> yes <else> no </if>
  addPosition(ctx, u, u.length, at(2, 1, file));
  emitWordOp(ctx, u, Op::LOAD_SLOT, 0);
  std::uint32_t toElse = emitJump(ctx, u, Op::JUMP_IF_FALSE);
  emitText(ctx, u, "yes", 3);
  std::uint32_t toEnd = emitJump(ctx, u, Op::JUMP);
  patchJump(ctx, u, toElse, u.length, p);
  emitText(ctx, u, "no", 2);
  patchJump(ctx, u, toEnd, u.length, p);
  // <while i < 3> <break> </while>
  std::uint32_t loop = u.length;
  addPosition(ctx, u, u.length, at(3, 1, file));
  emitWordOp(ctx, u, Op::LOAD_SLOT, 1);
  emitInteger(ctx, u, 3);
  emitByteOp(ctx, u, Op::BINARY, '<');
  std::uint32_t exit = emitJump(ctx, u, Op::JUMP_IF_FALSE);
  emitJumpTo(ctx, u, Op::BREAK, exit, p);
  emitJumpTo(ctx, u, Op::JUMP, loop, p);
  patchJump(ctx, u, exit, u.length, p);
  // <forin i list> <? i> <forsep>, </forin>
  emitWordOp(ctx, u, Op::LOAD_VAR, list);
  emitWordOp(ctx, u, Op::PLACE_SLOT, 1);
  std::uint32_t forin = beginBody(ctx, u, Op::FORIN);
  emitWordOp(ctx, u, Op::LOAD_SLOT, 1);
  emitOp(ctx, u, Op::PRINT);
  emitOp(ctx, u, Op::END);
  markBodyOffset(ctx, u, forin, 4, p);
  emitText(ctx, u, ", ", 2);
  endBody(ctx, u, forin, p);
  // <dbquery row> head and body sections </db>
  emitWordOp(ctx, u, Op::PLACE_VAR, row);
  std::uint32_t query = beginBody(ctx, u, Op::QUERY);
  markBodyOffset(ctx, u, query, 4 + 2 * 1, p);
  emitText(ctx, u, "<table>", 7);
  emitOp(ctx, u, Op::END);
  markBodyOffset(ctx, u, query, 4 + 2 * 2, p);
  emitOp(ctx, u, Op::FIELD_VALUE);
  emitOp(ctx, u, Op::END);
  finishBody(ctx, u, query, p);
  // <assign x>text</assign>
  std::uint32_t assign = beginBody(ctx, u, Op::ASSIGN_TEXT);
  emitText(ctx, u, "text", 4);
  endBody(ctx, u, assign, p);
  emitWordOp(ctx, u, Op::PLACE_SLOT, 0);
  emitOp(ctx, u, Op::ASSIGN);
  emitOp(ctx, u, Op::POP);
  // <? len(x)>
  addPosition(ctx, u, u.length, at(5, 4, file));
  emitWordOp(ctx, u, Op::REF_VAR, x);
  emitCallBuiltin(ctx, u, 1, len, p);
  emitOp(ctx, u, Op::PRINT);
  // <box width=3 "t">body</box>
  emitInteger(ctx, u, 3);
  emitOp(ctx, u, Op::ARG_VALUE);
  emitTwoWordOp(ctx, u, Op::ARG_SLOT, 0, x);
  Ident argNames[] = {width, kNoIdent};
  addPosition(ctx, u, u.length + (u.length % 2), at(6, 1, file));
  std::uint32_t call = emitCall(ctx, u, Op::CALL_TAG, 2, box, argNames, p);
  emitText(ctx, u, "body", 4);
  endCallBody(ctx, u, call);
  // <mail to="a@b">hi</mail>
  emitStringConstant(ctx, u, "a@b", 3);
  emitOp(ctx, u, Op::ARG_VALUE);
  std::uint32_t mail = emitCall(ctx, u, Op::MAIL, 1, kNoIdent, &to, p);
  emitText(ctx, u, "hi", 2);
  endCallBody(ctx, u, mail);
  emitOp(ctx, u, Op::END);

  // <def greet who times=1> hello <? who> </def>
  std::uint32_t greetCode = u.length;
  std::uint32_t skip = emitDefault(ctx, u, Op::DEFAULT_SLOT, 1);
  emitInteger(ctx, u, 1);
  emitOp(ctx, u, Op::ASSIGN_REVERSED);
  emitOp(ctx, u, Op::POP);
  patchSkip(ctx, u, skip, u.length, p);
  emitWordOp(ctx, u, Op::LOAD_SLOT, 0);
  emitOp(ctx, u, Op::RETURN_VALUE);
  emitOp(ctx, u, Op::END);
  HeaderEntry greetEntries[] = {{102, false, who, 0}, {102, true, times, 1}, {kSlotEntryKind, false, x, 2}};
  std::uint32_t greetHeader =
      emitProcedureHeader(ctx, u, {Op::DEF_HEADER, greet, greetCode, 0, 2, 3, kNoTupleMarker, greetEntries, 3}, p);
  DefinitionChain top;
  chainDefinition(u, top, greetHeader);
  emitOp(ctx, u, Op::END);

  // <defclass Point Shape> <defenv move> <defbody> </defenv> </defclass>
  emitOp(ctx, u, Op::END);
  std::uint32_t pointHeader = emitClassHeader(ctx, u, {point, 0, point, 0, kNoIdent, &shape, 1});
  chainDefinition(u, top, pointHeader);
  emitOp(ctx, u, Op::END);
  std::uint32_t moveCode = u.length;
  emitOp(ctx, u, Op::DEFBODY);
  emitOp(ctx, u, Op::END);
  std::uint32_t moveHeader =
      emitProcedureHeader(ctx, u, {Op::DEFENV_HEADER, move, moveCode, 1, 0, 0, kNoTupleMarker, nullptr, 0}, p);
  DefinitionChain members{static_cast<std::int32_t>(pointHeader), -1};
  chainDefinition(u, members, moveHeader);
  setClassConstructor(u, pointHeader, greetHeader);
  emitOp(ctx, u, Op::END);

  // initialisation part: Point's _Init with the body of the box call
  alignCode(ctx, u);
  u.initOffset = static_cast<std::int32_t>(u.length);
  std::uint32_t init = emitCall(ctx, u, Op::CLASS_INIT, 0, point, nullptr, p);
  std::uint32_t far = emitJump(ctx, u, Op::JUMP_FAR);
  patchJump(ctx, u, far, call + callLength(2), p);
  patchCallBodyEnd(ctx, u, init);
  emitTwoWordOp(ctx, u, Op::NAME_SLOT, 0, x);
  emitTwoWordOp(ctx, u, Op::NAME_SLOT, 1, i);
  emitOp(ctx, u, Op::END);
  u.slotCount = 2;
  return u;
}

// A unit of a library: one def, nothing else.
inline CodeUnit &libraryUnit(RequestContext &ctx, std::uint16_t file) {
  CodeUnit &u = *newCodeUnit(ctx);
  Ident helper = name(ctx, "helper");
  addPosition(ctx, u, 0, at(1, 1, file));
  emitText(ctx, u, "lib", 3);
  emitOp(ctx, u, Op::END);
  std::uint32_t code = u.length;
  emitWordOp(ctx, u, Op::LOAD_VAR, name(ctx, "libvar"));
  emitOp(ctx, u, Op::PRINT);
  emitOp(ctx, u, Op::END);
  std::uint32_t header =
      emitProcedureHeader(ctx, u, {Op::DEF_HEADER, helper, code, 0, 0, 0, kNoTupleMarker, nullptr, 0}, kNoPosition);
  DefinitionChain top;
  chainDefinition(u, top, header);
  emitOp(ctx, u, Op::END);
  emitOp(ctx, u, Op::END);
  return u;
}

} // namespace sample
