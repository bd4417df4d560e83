// The unit layout and the statements.
#include "codegen/generator.h"

#include <cstdio>
#include <string>

#include "codegen/generator_internal.h"
#include "codegen/instruction.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/predefined_idents.h"

// Turns a syntax tree into one code unit: compileUnit writes the main code, then the definitions,
// then the initialisation part into the same buffer. genStatements walks a sibling list and
// genStatement picks the generator by node kind; these recurse through genExpr, genPlace and
// genBody. They share the Generator: slotTable grows as slotOf meets new names, loopExit tells a
// break where to go, and tagCalls is filled by genUserCall while code is written.
// genInitialisation reads tagCalls and the finished calls back, so it has to run after the main
// code and the definitions.
constexpr char kInvalidStatement[] = "Internal Error, Invalid Token `%s'";

bool isGlobalName(Ident name) {
  return name == idFf || name == idGl || name == idSe || name == idPage || isPredefinedVariable(name);
}

// The entry is keyed to the current end of the code, so this has to be called before the node's
// first instruction is emitted.
void markPosition(Generator &g, const Node *node) { addPosition(g.ctx, g.unit, g.unit.length, node->pos); }

void invalidKind(Generator &g, const char *format, const Node *node) {
  char text[128];
  std::snprintf(text, sizeof text, format, nodeKindName(node->kind));
  addTextMessage(g.ctx, dupString(g.ctx, text, static_cast<std::uint32_t>(std::char_traits<char>::length(text))).bytes,
                 MessageClass::Fatal, kNoPosition);
  // A Fatal message ends the request, so control does not come back from addTextMessage. With a
  // milder message class, reaching this point would be undefined behaviour.
  __builtin_unreachable();
}

// A slot number is the index of the name's field in the slot tuple, so numbers follow first use:
// the first local name met gets 0, the next new one 1, and a repeated name gets its old number.
// Code already written holds these numbers, so fields may be appended but not moved or removed.
int slotOf(Generator &g, Ident name) {
  if (g.slotTable.type != ValueType::Tuple || name == kNoIdent || isGlobalName(name)) return -1;
  Tuple *slots = g.slotTable.tuple;
  if (const Field *f = findField(slots, name)) return static_cast<int>(f - slots->fields);
  appendField(g.ctx, slots, name);
  return slots->count - 1;
}

namespace {

// Consecutive text nodes become one run of TEXT instructions. Returns the
// last node of the run.
const Node *genText(Generator &g, const Node *first) {
  const Node *last = first;
  while (last->next && last->next->kind == TKtext) last = last->next;
  const auto &text = as<TextNode>(first);
  if (last == first) {
    emitText(g.ctx, g.unit, text.text, text.length);
    return last;
  }
  std::string joined;
  for (const Node *n = first;; n = n->next) {
    joined.append(as<TextNode>(n).text, as<TextNode>(n).length);
    if (n == last) break;
  }
  emitText(g.ctx, g.unit, joined.data(), static_cast<std::uint32_t>(joined.size()));
  return last;
}

void genTagBody(Generator &g, Op op, const Node *stmts) {
  std::uint32_t at = beginBody(g.ctx, g.unit, op);
  genBody(g, stmts);
  endBody(g.ctx, g.unit, at, g.statementPos);
}

// The result variable's place, then QUERY with an offset for each present
// section (the nine sections, then the statement text).
void genQuery(Generator &g, const QueryNode &query) {
  genNamePlace(g, query.name);
  std::uint32_t at = beginBody(g.ctx, g.unit, Op::QUERY);
  for (int i = 0; i < kQuerySections; ++i) {
    const Node *section = i < kQuerySlots ? query.slots[i] : query.stmts;
    if (!section) continue;
    // The field belongs to the section's index, not to how many came before: with sections 0 and 2
    // alone present, the fields at 4 and 8 are marked and the one at 6 is not.
    markBodyOffset(g.ctx, g.unit, at, 4 + 2 * i, g.statementPos);
    genBody(g, section);
    emitOp(g.ctx, g.unit, Op::END);
  }
  finishBody(g.ctx, g.unit, at, g.statementPos);
}

void genIf(Generator &g, const IfNode &node) {
  genExpr(g, node.condition);
  std::uint32_t toElse = emitJump(g.ctx, g.unit, Op::JUMP_IF_FALSE);
  genStatements(g, node.thenStmts);
  // Emitted before toElse is patched, so that a false condition lands behind this jump, at the
  // else part. Without an else part both jumps lead to the same offset.
  std::uint32_t toEnd = emitJump(g.ctx, g.unit, Op::JUMP);
  patchJump(g.ctx, g.unit, toElse, g.unit.length, node.header.pos);
  genStatements(g, node.elseStmts);
  patchJump(g.ctx, g.unit, toEnd, g.unit.length, node.header.pos);
}

// A loop body with `exit` as the jump that <break> continues at.
void genLoopBody(Generator &g, const Node *stmts, std::uint32_t exit) {
  std::uint32_t outer = g.loopExit;
  g.loopExit = exit;
  genStatements(g, stmts);
  g.loopExit = outer;
}

void genWhile(Generator &g, const WhileNode &node) {
  std::uint32_t start = g.unit.length;
  genExpr(g, node.condition);
  std::uint32_t exit = emitJump(g.ctx, g.unit, Op::JUMP_IF_FALSE);
  genLoopBody(g, node.stmts, exit);
  emitJumpTo(g.ctx, g.unit, Op::JUMP, start, node.header.pos);
  patchJump(g.ctx, g.unit, exit, g.unit.length, node.header.pos);
}

void genExprStatement(Generator &g, const Node *expr) {
  genExpr(g, expr);
  emitOp(g.ctx, g.unit, Op::POP);
}

// Without separator:  init; POP; cond; JUMP_IF_FALSE exit; L: body; step; POP; cond; JUMP_IF_TRUE L
// With separator:     init; POP; cond; JUMP_IF_TRUE B; JUMP exit; S: separator; B: body; step; POP;
//                     cond; JUMP_IF_TRUE S
void genFor(Generator &g, const ForNode &node) {
  Position pos = node.header.pos;
  genExprStatement(g, node.start);
  genExpr(g, node.end);
  std::uint32_t exit, repeat;
  if (!node.separator) {
    exit = emitJump(g.ctx, g.unit, Op::JUMP_IF_FALSE);
    repeat = g.unit.length;
    genLoopBody(g, node.stmts, exit);
  } else {
    std::uint32_t toBody = emitJump(g.ctx, g.unit, Op::JUMP_IF_TRUE);
    // The first pass must skip the separator, so the true branch jumps over this JUMP and over the
    // separator. For two passes the order is body, step, separator, body, step; then the condition
    // is false and control falls through to the end. This JUMP also serves as the target of a
    // break.
    exit = emitJump(g.ctx, g.unit, Op::JUMP);
    repeat = g.unit.length;
    genLoopBody(g, node.separator, exit);
    patchJump(g.ctx, g.unit, toBody, g.unit.length, pos);
    genLoopBody(g, node.stmts, exit);
  }
  genExprStatement(g, node.step);
  genExpr(g, node.end);
  emitJumpTo(g.ctx, g.unit, Op::JUMP_IF_TRUE, repeat, pos);
  patchJump(g.ctx, g.unit, exit, g.unit.length, pos);
}

void genForeach(Generator &g, const ForeachNode &node) {
  if (node.variable->kind != TKName)
    addTextMessage(g.ctx, kLoopIndexNotLocal, MessageClass::Error, node.variable->pos);
  genExpr(g, node.aggregate);
  genPlace(g, node.variable);
  std::uint32_t at = beginBody(g.ctx, g.unit, Op::FORIN);
  genBody(g, node.stmts);
  emitOp(g.ctx, g.unit, Op::END);
  // The field at 4 gets the offset behind the body's END, where the separator starts. It is marked
  // even when there is no separator, in which case genBody adds nothing.
  markBodyOffset(g.ctx, g.unit, at, 4, g.statementPos);
  genBody(g, node.separator);
  endBody(g.ctx, g.unit, at, g.statementPos);
}

void genAssignText(Generator &g, const AssignNode &node) {
  genTagBody(g, Op::ASSIGN_TEXT, node.stmts);
  genPlace(g, node.target);
  emitOp(g.ctx, g.unit, Op::ASSIGN);
  emitOp(g.ctx, g.unit, Op::POP);
}

void genWritefile(Generator &g, const AssignNode &node) {
  genExpr(g, node.target);
  // The node kind is used as the opcode without a table, so for both writefile kinds the number in
  // the syntax tree has to equal the one in Op.
  genTagBody(g, static_cast<Op>(node.header.kind), node.stmts);
}

void genUserCall(Generator &g, const UserCallNode &call) {
  std::uint32_t at = genCallLayout(g, static_cast<Op>(call.header.kind), call.name, call.args, call.hasBody, call.body,
                                   call.header.pos);
  // Keyed by the address of the call's header, the same address that genInitialisation takes from
  // a ClassInitNode. The tree nodes must therefore stay in place until the unit is finished.
  g.tagCalls[&call.header] = at;
  if (hasPosition(call.tagEnd)) addPosition(g.ctx, g.unit, at + 1, call.tagEnd);
  if (hasPosition(call.closePos)) addPosition(g.ctx, g.unit, at + 2, call.closePos);
}

void genMethodStatement(Generator &g, Op op, const Node *object, Ident method, const Node *args, bool hasBody,
                        const Node *body, Position pos) {
  genExpr(g, object);
  genCallLayout(g, op, method, args, hasBody, body, pos);
}

bool makesNoCode(unsigned kind) {
  switch (kind) {
  case TKdef:
  case TKdefenv:
  case TKclass:
  case TKclassinit:
  case TKtablemark:
  case TKtableendmark: return true; // definitions are laid out behind the main code
  default: return false;
  }
}

void genStatement(Generator &g, const Node *node) {
  // Tested before statementPos and the position table are touched, so a definition leaves no trace
  // in the code around it.
  if (makesNoCode(node->kind)) return;
  g.statementPos = node->pos;
  markPosition(g, node);
  switch (node->kind) {
  case TKfield: emitOp(g.ctx, g.unit, Op::FIELD_VALUE); return;
  case TKfname: emitOp(g.ctx, g.unit, Op::FIELD_NAME); return;
  case TKupdate:
  case TKstamp:
  case TKdatabase:
  case TKshell:
  case TKinclude: genTagBody(g, static_cast<Op>(node->kind), as<BodyNode>(node).stmts); return;
  case TKquery: genQuery(g, as<QueryNode>(node)); return;
  case TKifbool: genIf(g, as<IfNode>(node)); return;
  case TKwhile: genWhile(g, as<WhileNode>(node)); return;
  case TKfor: genFor(g, as<ForNode>(node)); return;
  case TKforeach: genForeach(g, as<ForeachNode>(node)); return;
  case TKassign: genAssignText(g, as<AssignNode>(node)); return;
  case TKwritefile:
  case TKwritefilemode: genWritefile(g, as<AssignNode>(node)); return;
  case TKmail: {
    const auto &mail = as<MailNode>(node);
    genCallLayout(g, Op::MAIL, kNoIdent, mail.args, true, mail.stmts, node->pos);
    return;
  }
  case TKoutputfmt: {
    const auto &output = as<OutputFmtNode>(node);
    genExpr(g, output.expr);
    emitByteOp(g.ctx, g.unit, Op::PRINT_FORMAT, static_cast<std::uint8_t>(output.format));
    return;
  }
  case TKoutputexpr: {
    const auto &output = as<OutputExprNode>(node);
    genExpr(g, output.expr);
    genExpr(g, output.format);
    emitOp(g.ctx, g.unit, Op::PRINT_FORMATTED);
    return;
  }
  case TKoutput:
    genExpr(g, as<ExprNode>(node).expr);
    emitOp(g.ctx, g.unit, Op::PRINT);
    return;
  case TKexprbin:
  case TKexprun:
  case TKassignexpr:
  case TKcall:
  case TKindex:
  case TKName:
  case TKthis:
  case TKconst:
  case TKselect: genExprStatement(g, node); return;
  case TKmethodcall: {
    const auto &call = as<MethodCallNode>(node);
    genMethodStatement(g, Op::CALL_METHOD, call.object, call.method, call.args, false, nullptr, node->pos);
    return;
  }
  case TKcallenv: {
    const auto &call = as<CallEnvNode>(node);
    genMethodStatement(g, Op::CALL_METHOD_ENV, call.object, call.method, call.args, true, call.stmts, node->pos);
    return;
  }
  case TKdefbody: {
    const Node *closure = as<ExprNode>(node).expr;
    if (!closure) {
      emitOp(g.ctx, g.unit, Op::DEFBODY);
      return;
    }
    genExpr(g, closure);
    emitOp(g.ctx, g.unit, Op::DEFBODY_CLOSURE);
    return;
  }
  case TKbreak:
    // loopExit is an earlier offset, the loop's own exit jump, whose final target is patched once
    // the loop is complete. It is 0 outside loops and at the start of each genBody, and BREAK_OUT
    // then carries no target.
    if (g.loopExit) emitJumpTo(g.ctx, g.unit, Op::BREAK, g.loopExit, node->pos);
    else emitOp(g.ctx, g.unit, Op::BREAK_OUT);
    return;
  case TKreturn: {
    const Node *value = as<ExprNode>(node).expr;
    if (!value) {
      emitOp(g.ctx, g.unit, Op::RETURN);
      return;
    }
    genExpr(g, value);
    emitOp(g.ctx, g.unit, Op::RETURN_VALUE);
    return;
  }
  default:
    if (isUserCall(node->kind)) return genUserCall(g, as<UserCallNode>(node));
    invalidKind(g, kInvalidStatement, node);
  }
}

// The initialisation part: for each class initialiser at the head of the
// tree, a CLASS_INIT with the name and argument names of the tag call it
// stands for; a call with an environment body gets a JUMP_FAR to that body
// as its own body. Then, in slot mode, the names of the main code's slots.
void genInitialisation(Generator &g, const Node *tree, const Value &mainSlots) {
  for (const Node *n = tree; n && n->kind == TKclassinit; n = n->next) {
    const Node *call = &as<ClassInitNode>(n).call->header;
    auto found = g.tagCalls.find(call);
    if (found == g.tagCalls.end()) continue; // in a library's definitions: not in this code
    // Points into the code buffer that emitCall appends to. Count, names and body offset are
    // therefore copied out before the first emit, and the pointer is not used afterwards.
    const std::uint8_t *tagCall = g.unit.code + found->second;
    int count = callArgumentCount(tagCall);
    Ident names[kMaxCallArguments];
    for (int i = 0; i < count; ++i) names[i] = callArgumentName(tagCall, i);
    Ident name = callName(tagCall);
    // The environment body starts right behind the call layout: for a call at 40 with a callLength
    // of 12 it is at 52. 0 stands for no body, which no real body can have as its offset.
    std::uint32_t body = callBodyEnd(tagCall) ? found->second + callLength(count) : 0;
    std::uint32_t at = emitCall(g.ctx, g.unit, Op::CLASS_INIT, count, name, names, n->pos);
    addPosition(g.ctx, g.unit, at, n->pos);
    if (!body) continue;
    emitJumpTo(g.ctx, g.unit, Op::JUMP_FAR, body, n->pos);
    patchCallBodyEnd(g.ctx, g.unit, at);
  }
  if (mainSlots.type == ValueType::Tuple) {
    const Tuple *slots = mainSlots.tuple;
    for (std::int32_t i = 0; i < slots->count; ++i)
      emitTwoWordOp(g.ctx, g.unit, Op::NAME_SLOT, static_cast<std::uint16_t>(i), slots->fields[i].ident);
  }
  emitOp(g.ctx, g.unit, Op::END);
}

} // namespace

void genStatements(Generator &g, const Node *list) {
  for (const Node *n = list; n; n = n->next) {
    // genText returns the last node of the run, so the loop step continues with the first node
    // behind it.
    if (n->kind == TKtext) n = genText(g, n);
    else genStatement(g, n);
  }
}

void genBody(Generator &g, const Node *list) {
  std::uint32_t outer = g.loopExit;
  // With 0 a break directly in this body becomes BREAK_OUT; a loop inside the body sets its own
  // exit.
  g.loopExit = 0;
  genStatements(g, list);
  g.loopExit = outer;
}

CodeUnit *compileUnit(RequestContext &ctx, Node *tree, bool nameMode, std::uint16_t libraryFiles) {
  CodeUnit &unit = *newCodeUnit(ctx);
  Generator g(ctx, unit);
  g.libraryFiles = libraryFiles;
  if (!nameMode) newTupleValue(ctx, g.slotTable);
  unit.mainOffset = 0;
  genStatements(g, tree);
  emitOp(ctx, unit, Op::END);
  // Kept before the definitions are generated, since g.slotTable describes whatever code is being
  // compiled. The NAME_SLOT list and slotCount need the main code's table.
  Value mainSlots = g.slotTable;
  genDefinitionsIn(g, tree);
  unit.initOffset = static_cast<std::int32_t>(unit.length);
  genInitialisation(g, tree, mainSlots);
  unit.slotCount = nameMode ? 3 : static_cast<std::uint16_t>(mainSlots.tuple->count);
  return &unit;
}
