// Expressions, assignment targets, built-in arguments and call layouts.
#include <cstring>

#include "codegen/generator.h"
#include "codegen/generator_internal.h"
#include "core/builtin_record.h"
#include "core/messages.h"

namespace {

constexpr char kInvalidExpression[] = "Internal error eval: not a valid expression tag `%s'";
constexpr char kInvalidPlace[] = "Internal error genevallvalue: not a valid expression tag `%s`";

// A local variable by slot or by name: the slot form takes the slot at 2
// (and for the SlotName layouts the name at 4), the name form the name.
void emitLocal(Generator &g, Ident name, Op bySlot, Op byName) {
  int slot = slotOf(g, name);
  if (slot < 0) {
    emitWordOp(g.ctx, g.unit, byName, name);
    return;
  }
  // The opcode's layout tells whether the name goes along, so callers need not know which slot
  // instructions carry one.
  if (layoutOf(bySlot) == Layout::SlotName)
    emitTwoWordOp(g.ctx, g.unit, bySlot, static_cast<std::uint16_t>(slot), name);
  else
    emitWordOp(g.ctx, g.unit, bySlot, static_cast<std::uint16_t>(slot));
}

// The three ways to reach storage, for places, field references and
// by-reference arguments. Anything else is a value: `other` follows it.
struct AccessOps {
  Op slot, var, field, index, other;
};
constexpr AccessOps kFieldReference{Op::REF_SLOT, Op::REF_VAR, Op::REF_FIELD, Op::REF_INDEX, Op::REF_VALUE};
constexpr AccessOps kArgument{Op::ARG_SLOT, Op::ARG_VAR, Op::ARG_FIELD, Op::ARG_INDEX, Op::ARG_VALUE};

// Only the last step uses the access instruction; everything before it is loaded as a plain value.
// The argument a.b[i] becomes a load of a, LOAD_FIELD b, a load of i, then ARG_INDEX.
void genAccess(Generator &g, const Node *node, const AccessOps &ops) {
  switch (node->kind) {
  case TKName: markPosition(g, node); return emitLocal(g, as<NameNode>(node).name, ops.slot, ops.var);
  case TKselect:
    markPosition(g, node);
    genExpr(g, as<SelectNode>(node).value);
    emitWordOp(g.ctx, g.unit, ops.field, as<SelectNode>(node).field);
    return;
  case TKindex:
    markPosition(g, node);
    genExpr(g, as<IndexNode>(node).value);
    genExpr(g, as<IndexNode>(node).index);
    emitOp(g.ctx, g.unit, ops.index);
    return;
  default:
    // genExpr marks the position itself, so this branch does not.
    genExpr(g, node);
    emitOp(g.ctx, g.unit, ops.other);
  }
}

// The letter of the parameter-kind string that applies to argument i of n,
// moving the walk on; '\0' past the end.
char nextKind(const char *&kinds, bool last) {
  // The letter after 'l' applies only if the argument reached here is the last; otherwise both are
  // passed over. With "lLF" a single argument gets L, while of two the first gets F and the second
  // '\0'. The test of kinds[1] keeps the walk from stepping past the end of the string.
  if (*kinds == 'l') kinds += last ? 1 : (kinds[1] ? 2 : 1);
  char letter = *kinds;
  if (!letter) return '\0';
  ++kinds;
  // Stepping back from the star leaves the walk on the same letter, so it repeats for all later
  // arguments.
  if (*kinds == '*') --kinds;
  return letter;
}

void genBuiltinCall(Generator &g, const CallNode &call) {
  const char *kinds = call.builtin->paramKinds ? call.builtin->paramKinds : "";
  int count = 0;
  // Counted beforehand because nextKind must know which argument is the last.
  for (const Node *a = call.args; a; a = a->next) ++count;
  int i = 0;
  for (const Node *a = call.args; a; a = a->next, ++i) {
    const Node *value = as<ArgNode>(a).value;
    switch (nextKind(kinds, i == count - 1)) {
    case 'F': genAccess(g, value, kFieldReference); break;
    case 'L': genPlace(g, value); break;
    // Other letters, and arguments beyond the end of the kind string, are passed as plain values.
    default: genExpr(g, value); break;
    }
  }
  std::uint32_t at = emitCallBuiltin(g.ctx, g.unit, count, call.function, call.header.pos);
  // The position marked by genExpr lies before the arguments' code, so the call instruction gets
  // an entry of its own.
  addPosition(g.ctx, g.unit, at, call.header.pos);
}

void genShortCircuit(Generator &g, const BinaryNode &node) {
  genExpr(g, node.left);
  // The distance stays open until the right operand is generated, because its length is not known
  // before. The target is the first byte behind it.
  std::uint32_t decided = emitJump(g.ctx, g.unit, node.op == kOpAnd ? Op::AND_THEN : Op::OR_ELSE);
  genExpr(g, node.right);
  patchJump(g.ctx, g.unit, decided, g.unit.length, node.header.pos);
}

void genBinary(Generator &g, const BinaryNode &node) {
  genExpr(g, node.left);
  if (node.op == kOpComma) {
    // a, b, c: each value but the last is dropped.
    emitOp(g.ctx, g.unit, Op::POP);
    genExpr(g, node.right);
    return;
  }
  genExpr(g, node.right);
  if (node.op == kOpPlus) emitOp(g.ctx, g.unit, Op::PLUS);
  else emitByteOp(g.ctx, g.unit, Op::BINARY, static_cast<std::uint8_t>(node.op));
}

void genConstant(Generator &g, const ConstNode &node) {
  if (!emitConstant(g.ctx, g.unit, node.value)) invalidKind(g, kInvalidExpression, &node.header);
}

} // namespace

// Callers rely on the code leaving one value on the stack: genBinary, for instance, drops the left
// side of a comma with a single POP.
void genExpr(Generator &g, const Node *node) {
  if (!node) { // the parser's repairs leave no gaps; this is only a safety net
    emitOp(g.ctx, g.unit, Op::PUSH_NULL);
    return;
  }
  markPosition(g, node);
  switch (node->kind) {
  case TKexprshort: return genShortCircuit(g, as<BinaryNode>(node));
  case TKexprbin: return genBinary(g, as<BinaryNode>(node));
  case TKexprun:
    genExpr(g, as<UnaryNode>(node).operand);
    emitByteOp(g.ctx, g.unit, Op::UNARY, static_cast<std::uint8_t>(as<UnaryNode>(node).op));
    return;
  case TKassignexpr:
    // The value is computed before the target's own parts. For a[i] = v the order is v, a, i,
    // PLACE_INDEX, ASSIGN.
    genExpr(g, as<AssignExprNode>(node).value);
    genPlace(g, as<AssignExprNode>(node).target);
    emitOp(g.ctx, g.unit, Op::ASSIGN);
    return;
  case TKcall: {
    const auto &call = as<CallNode>(node);
    if (call.builtin) return genBuiltinCall(g, call);
    genCallLayout(g, Op::CALL, call.function, call.args, false, nullptr, node->pos);
    return;
  }
  case TKindex:
    genExpr(g, as<IndexNode>(node).value);
    genExpr(g, as<IndexNode>(node).index);
    emitOp(g.ctx, g.unit, Op::LOAD_INDEX);
    return;
  case TKevalfirst:
    genExpr(g, as<EvalFirstNode>(node).expr);
    emitOp(g.ctx, g.unit, Op::MAKE_TEMPORARY);
    return;
  case TKmethodcall: {
    const auto &call = as<MethodCallNode>(node);
    // The object is pushed before the arguments and so lies below them on the stack.
    genExpr(g, call.object);
    genCallLayout(g, Op::CALL_METHOD_EXPR, call.method, call.args, false, nullptr, node->pos);
    return;
  }
  case TKindexcall: {
    const auto &call = as<IndexCallNode>(node);
    genExpr(g, call.value);
    genExpr(g, call.index);
    genCallLayout(g, Op::CALL_INDEX, kNoIdent, call.args, false, nullptr, node->pos);
    return;
  }
  case TKName: return emitLocal(g, as<NameNode>(node).name, Op::LOAD_SLOT, Op::LOAD_VAR);
  case TKthis: emitOp(g.ctx, g.unit, Op::PUSH_THIS); return;
  case TKparent: emitOp(g.ctx, g.unit, Op::PUSH_PARENT); return;
  case TKcreator: emitOp(g.ctx, g.unit, Op::PUSH_CREATOR); return;
  case TKconst: return genConstant(g, as<ConstNode>(node));
  case TKselect:
    genExpr(g, as<SelectNode>(node).value);
    emitWordOp(g.ctx, g.unit, Op::LOAD_FIELD, as<SelectNode>(node).field);
    return;
  case TKdefbodyval: emitOp(g.ctx, g.unit, Op::PUSH_BODY); return;
  case TKparamsval: emitOp(g.ctx, g.unit, Op::PUSH_LOCALS); return;
  default: invalidKind(g, kInvalidExpression, node);
  }
}

// For targets known only by name, without a node; unlike genPlace it marks no position.
void genNamePlace(Generator &g, Ident name) { emitLocal(g, name, Op::PLACE_SLOT, Op::PLACE_VAR); }

void genPlace(Generator &g, const Node *node) {
  switch (node->kind) {
  case TKName:
  case TKselect:
  case TKindex: {
    // The last member is only a filler: genAccess uses it for kinds other than these three, which
    // do not get here.
    static constexpr AccessOps kPlace{Op::PLACE_SLOT, Op::PLACE_VAR, Op::PLACE_FIELD, Op::PLACE_INDEX, Op::END};
    return genAccess(g, node, kPlace);
  }
  // These kinds yield values that cannot be assigned to, which is an error in the program being
  // compiled. Kinds not named in this switch are reported as an internal error instead.
  case TKexprshort:
  case TKexprbin:
  case TKexprun:
  case TKassignexpr:
  case TKcall:
  case TKmethodcall:
  case TKindexcall:
  case TKthis:
  case TKparent:
  case TKconst: addTextMessage(g.ctx, kLvalueExpected, MessageClass::Fatal, node->pos); return;
  default: invalidKind(g, kInvalidPlace, node);
  }
}

std::uint32_t genCallLayout(Generator &g, Op op, Ident name, const Node *args, bool hasBody, const Node *body,
                            Position pos) {
  Ident names[kMaxCallArguments];
  int count = 0;
  for (const Node *a = args; a; a = a->next) {
    genAccess(g, as<ArgNode>(a).value, kArgument);
    // Names past the array's end are not stored, but the count goes on, so emitCall sees the true
    // number and can report too many parameters.
    if (count < kMaxCallArguments) names[count] = as<ArgNode>(a).name;
    ++count;
  }
  std::uint32_t at = emitCall(g.ctx, g.unit, op, count, name, names, pos);
  addPosition(g.ctx, g.unit, at, pos);
  // The body must directly follow the call instruction, since endCallBody measures it from there.
  // A null body with hasBody set still gets its END and length.
  if (hasBody) {
    genBody(g, body);
    endCallBody(g.ctx, g.unit, at);
  }
  return at;
}
