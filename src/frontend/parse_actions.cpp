// The actions of the grammar's rules: the tree each rule builds.
#include "frontend/parse_actions.h"

#include <cstring>

#include "core/context.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "frontend/calls.h"
#include "frontend/side_effects.h"
#include "frontend/tags.h"

namespace {

constexpr char kInvalidClosingTag[] = "Invalid closing tag";
constexpr char kBeginOfUnclosedTag[] = "Begin of unclosed tag";

// The texts are as the system has always shown them, double blanks included.
constexpr struct {
  // flagTag looks a flag up here; one without an entry would give no message.
  std::uint16_t flag;
  const char *outsideDefinition;
} kFlagTagMessages[] = {
    {kFlagWysiwyg, "defwyiwyg must be used  within a def or defenv"},
    {kFlagPara, "defpara must be used within a def or defenv"},
    {kFlagContpara, "defcontpara must be used within a defenv"},
    {kFlagInpara, "definpara must be used within a defenv"},
    {kFlagTranspara, "definpara must be used within a defenv"},
    {kFlagHtml, "defhtml must be used  within a def or defenv"},
    {kFlagAutoclose, "defautoclose must be used  within a defenv"},
    {kFlagNowysiwyg, "defnowyiwyg must be used  within a def or defenv"},
    {kFlagRemoveCdata, "defremovecdata must be used  within a defenv"},
};

// Format names of <? value name> and their codes.
constexpr struct {
  // Two names, idDbhtml and idKorvex, share one format code.
  Ident name;
  std::uint16_t format;
} kFormatNames[] = {
    {idHtml, kFormatHtml},   {idQuoted, kFormatQuoted}, {idInput, kFormatInput},   {idFurl, kFormatFurl},
    {idCdfn, kFormatCdfn},   {idDbhtml, kFormatDbhtml}, {idKorvex, kFormatDbhtml}, {idHstv, kFormatHstv},
};

Position posOf(const ParseValue &v) { return v.attr.pos; }

// Passing the address of the parameter is enough, since the info is formatted into text before the
// call returns.
void reportName(RequestContext &ctx, const char *text, Position pos, Ident name) {
  addTextMessageWithInfo(ctx, text, MessageClass::Error, pos, InfoClass::Ident, &name);
}

// A text node of length 0 counts as white space, because the loop finds nothing against it.
bool isWhiteSpaceText(const Node *node) {
  if (node->kind != TKtext) return false;
  auto *text = reinterpret_cast<const TextNode *>(node);
  for (std::uint32_t i = 0; i < text->length; ++i) {
    char c = text->text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool isDefinition(const Node *node) {
  return node->kind == TKdef || node->kind == TKdefenv || node->kind == TKclass;
}

// The first section of each kind fills the query's slot of that kind.
int querySlot(NodeKind kind) {
  // The -1 also serves as a test: sectionNode drops such kinds, so that queryStmt can use the
  // result as an index without checking it.
  switch (kind) {
  case TKtop: return kSlotTop;
  case TKhead: return kSlotHead;
  case TKbody: return kSlotBody;
  case TKrowbegin: return kSlotRowbegin;
  case TKcolumn: return kSlotColumn;
  case TKrowend: return kSlotRowend;
  case TKfoot: return kSlotFoot;
  case TKsep: return kSlotSep;
  case TKempty: return kSlotEmpty;
  default: return -1;
  }
}

void addClassInit(Parser &P, UserCallNode *call) {
  // isClass has to be asked first, because only a class record may be read as a ClassRecord.
  if (!isClass(call->classRecord) || !reinterpret_cast<ClassRecord *>(call->classRecord)->init) return;
  auto *init = newNode<ClassInitNode>(P.ctx, TKclassinit, call->header.pos);
  init->call = call;
  // The chain follows the order in which calls are built. An environment's body exists before its
  // own call is made, so classes called inside it come before the environment's class.
  if (P.initsLast) P.initsLast->next = &init->header;
  else P.inits = &init->header;
  P.initsLast = &init->header;
}

// Adds what all three kinds of tag call take from the start tag; the caller has already set the
// body and closing fields. The call is taken by value, so the caller's copy stays as it was.
UserCallNode *userCall(Parser &P, const ParseValue &start, const ParseValue &args, TagCall call) {
  call.variant = start.attr.variant;
  call.pos = posOf(start);
  call.name = start.attr.ident;
  call.classRecord = start.attr.classRecord ? &start.attr.classRecord->header : nullptr;
  call.args = args.node;
  UserCallNode *node = makeTagCall(P.ctx, call);
  addClassInit(P, node);
  return node;
}

// An implicitly closed p holding nothing but white space and definitions
// leaves no call behind; its definitions stay in the page.
bool dissolvesEnvironment(const ParseValue &start, const ParseValue &stmts, const ParseValue &close) {
  // Both conditions are needed: an explicitly closed p keeps its call even when empty. For an
  // implicitly closed one, an empty body or "\n" dissolves it, while a single letter of text or
  // any other tag in the body keeps it.
  if (start.attr.ident != idP || close.attr.variant != kCloseInner) return false;
  for (const Node *s = stmts.node; s; s = s->next)
    if (!isWhiteSpaceText(s) && !isDefinition(s)) return false;
  return true;
}

// The result must be a different object from stmts, since it is emptied before stmts is read.
void keepDefinitions(ParseValue &result, const ParseValue &stmts) {
  startList(result);
  for (Node *s = stmts.node, *next; s; s = next) {
    // The successor is saved first because appendNode clears the node's next.
    next = s->next;
    if (isDefinition(s)) appendNode(result, s);
  }
}

} // namespace

// ------------------------------------------------------------ lists

void startList(ParseValue &list) { list.node = list.last = nullptr; }

// Takes one node, not a chain: whatever followed it is cut off. A null node gives the empty list,
// which endDefinition and the class endings use to leave nothing among the statements.
void single(ParseValue &list, Node *node) {
  list.node = list.last = node;
  if (node) node->next = nullptr;
}

// Null is ignored, so a builder that returns no node, such as textStmt for an inserted token, can
// be appended without a check.
void appendNode(ParseValue &list, Node *node) {
  if (!node) return;
  node->next = nullptr;
  if (list.last) list.last->next = node;
  else list.node = node;
  list.last = node;
}

void appendList(ParseValue &list, const ParseValue &more) {
  if (!more.node) return;
  if (list.last) list.last->next = more.node;
  else list.node = more.node;
  list.last = more.last;
}

// ------------------------------------------------------------ statements

Node *textStmt(const ParseValue &text) {
  return text.attr.textNode ? &text.attr.textNode->header : nullptr; // an inserted token has no text
}

Node *leafNode(Parser &P, NodeKind kind, const ParseValue &token) {
  return allocNode(P.ctx, sizeof(Node), kind, posOf(token));
}

Node *sectionNode(Parser &P, const ParseValue &section, const ParseValue &stmts) {
  if (querySlot(section.attr.kind) < 0) return nullptr; // inserted by the error repair
  return bodyStmt(P, section.attr.kind, section, stmts);
}

Node *queryStmt(Parser &P, const ParseValue &start, const ParseValue &stmts, const ParseValue &sections) {
  auto *query = newNode<QueryNode>(P.ctx, TKquery, posOf(start));
  query->stmts = stmts.node;
  query->sections = sections.node;
  query->name = start.attr.ident;
  for (Node *s = sections.node; s; s = s->next) {
    // Each section stays in the sections chain, while a slot takes just the statements. With two
    // head sections holding statements, the first one's fill the slot; a section without
    // statements leaves it null for the next of its kind.
    Node *&slot = query->slots[querySlot(s->kind)];
    if (!slot) slot = reinterpret_cast<BodyNode *>(s)->stmts;
  }
  return &query->header;
}

Node *updateStmt(Parser &P, const ParseValue &start, const ParseValue &stmts) {
  NodeKind kind = start.attr.kind;
  // Stamp and database keep their own kind; whatever else the start token carries becomes a plain
  // update.
  if (kind != TKstamp && kind != TKdatabase) kind = TKupdate;
  return bodyStmt(P, kind, start, stmts);
}

// The kind must be one whose node is laid out as a BodyNode; queryStmt reads its sections back
// through that type.
Node *bodyStmt(Parser &P, NodeKind kind, const ParseValue &start, const ParseValue &stmts) {
  auto *node = newNode<BodyNode>(P.ctx, kind, posOf(start));
  node->stmts = stmts.node;
  return &node->header;
}

Node *mailStmt(Parser &P, const ParseValue &start, const ParseValue &args, const ParseValue &stmts) {
  auto *node = newNode<MailNode>(P.ctx, TKmail, posOf(start));
  node->args = args.node;
  node->stmts = stmts.node;
  // The returned level is not needed here, as a mail has no operand before its arguments;
  // callenvStmt does use it.
  fixArguments(P.ctx, node->args);
  return &node->header;
}

Node *fieldStmt(Parser &P, const ParseValue &token) {
  // Any kind other than TKfname is taken as a field.
  return leafNode(P, token.attr.kind == TKfname ? TKfname : TKfield, token);
}

Node *assignStmt(Parser &P, NodeKind kind, const ParseValue &start, const ParseValue &target,
                 const ParseValue &stmts) {
  auto *node = newNode<AssignNode>(P.ctx, kind, posOf(start));
  // The node that fixSideEffects returns goes into the tree, not the one passed in, so its result
  // must never be dropped.
  node->target = fixSideEffects(P, target.node);
  node->stmts = stmts.node;
  return &node->header;
}

Node *whileStmt(Parser &P, const ParseValue &start, const ParseValue &cond, const ParseValue &stmts) {
  auto *node = newNode<WhileNode>(P.ctx, TKwhile, posOf(start));
  node->condition = fixSideEffects(P, cond.node);
  node->stmts = stmts.node;
  return &node->header;
}

Node *forStmt(Parser &P, const ParseValue &start, const ParseValue &variable, const ParseValue &assign,
              const ParseValue &from, const ParseValue &to, const ParseValue &step, const ParseValue &stmts,
              const ParseValue &separator) {
  auto *node = newNode<ForNode>(P.ctx, TKfor, posOf(start));
  // The loop's start is built as an ordinary assignment of the from value to the variable,
  // positioned at the assign token. It is then fixed as a whole, so variable and value are treated
  // together, while end and step are fixed on their own.
  auto *init = newNode<AssignExprNode>(P.ctx, TKassignexpr, posOf(assign));
  init->target = variable.node;
  init->value = from.node;
  node->start = fixSideEffects(P, &init->header);
  node->end = fixSideEffects(P, to.node);
  node->step = fixSideEffects(P, step.node);
  node->stmts = stmts.node;
  node->separator = separator.node;
  return &node->header;
}

Node *foreachStmt(Parser &P, const ParseValue &start, const ParseValue &variable, const ParseValue &aggregate,
                  const ParseValue &stmts, const ParseValue &separator) {
  auto *node = newNode<ForeachNode>(P.ctx, TKforeach, posOf(start));
  node->aggregate = fixSideEffects(P, aggregate.node);
  node->variable = fixSideEffects(P, variable.node);
  node->stmts = stmts.node;
  node->separator = separator.node;
  return &node->header;
}

Node *ifStmt(Parser &P, const ParseValue &start, const ParseValue &cond, const ParseValue &thenStmts,
             const ParseValue &elseStmts) {
  auto *node = newNode<IfNode>(P.ctx, TKifbool, posOf(start));
  node->condition = fixSideEffects(P, cond.node);
  node->thenStmts = thenStmts.node;
  node->elseStmts = elseStmts.node;
  return &node->header;
}

Node *outputStmt(Parser &P, const ParseValue &start, const ParseValue &expr) {
  return exprStmt(P, TKoutput, start, fixSideEffects(P, expr.node));
}

// A bare name found in kFormatNames is resolved here to a format code. Any other format, including
// an unknown name, stays an expression: <? value html> gives a TKoutputfmt node with kFormatHtml,
// whereas a name foo gives a TKoutputexpr node holding the name.
Node *formattedOutputStmt(Parser &P, const ParseValue &start, const ParseValue &expr, const ParseValue &format) {
  Node *value = expr.node;
  Node *fmt = format.node;
  if (fmt && fmt->kind == TKName) {
    Ident name = reinterpret_cast<NameNode *>(fmt)->name;
    for (const auto &f : kFormatNames)
      if (f.name == name) {
        auto *node = newNode<OutputFmtNode>(P.ctx, TKoutputfmt, posOf(start));
        node->format = f.format;
        node->expr = fixSideEffects(P, value);
        return &node->header;
      }
  }
  auto *node = newNode<OutputExprNode>(P.ctx, TKoutputexpr, posOf(start));
  sideEffectLevel(P.ctx, value);
  // The value stands before the format, so it is fixed against the side effect level of the
  // format.
  fixOperandBefore(P.ctx, value, sideEffectLevel(P.ctx, fmt));
  node->expr = value;
  node->format = fmt;
  return &node->header;
}

// Stores the expression as it comes. A caller that wants side effects fixed must do that first, as
// outputStmt does.
Node *exprStmt(Parser &P, NodeKind kind, const ParseValue &start, Node *expr) {
  auto *node = newNode<ExprNode>(P.ctx, kind, posOf(start));
  node->expr = expr;
  return &node->header;
}

Node *callenvStmt(Parser &P, const ParseValue &start, const ParseValue &object, const ParseValue &method,
                  const ParseValue &args, const ParseValue &stmts) {
  auto *node = newNode<CallEnvNode>(P.ctx, TKcallenv, posOf(start));
  node->method = method.attr.ident;
  node->args = args.node;
  node->object = object.node;
  node->stmts = stmts.node;
  sideEffectLevel(P.ctx, node->object);
  // The arguments are fixed first, being the inner call, and the level they return then decides
  // how the object before them is treated.
  fixOperandBefore(P.ctx, node->object, fixArguments(P.ctx, node->args));
  return &node->header;
}

void flagTag(Parser &P, ParseValue &result, const ParseValue &tag, std::uint16_t flag) {
  // The tag leaves no node in the tree whether or not the flag could be set; its only trace is the
  // definition's flag or the message.
  startList(result);
  if (setDefinitionFlag(P.ctx, flag)) return;
  for (const auto &m : kFlagTagMessages)
    if (m.flag == flag) addTextMessage(P.ctx, m.outsideDefinition, MessageClass::Error, posOf(tag));
}

// Passing P.ctx selects the overload for RequestContext, so this does not call itself.
Node *fixSideEffects(Parser &P, Node *expr) { return fixSideEffects(P.ctx, expr); }

// ------------------------------------------------------------ tag calls

Node *tagCall(Parser &P, const ParseValue &start, const ParseValue &args, const ParseValue &end) {
  // The braces zero the whole struct, so the body and closing fields that are not set here stay
  // empty.
  TagCall call{};
  call.hasBody = false;
  call.tagEnd = posOf(end);
  return &userCall(P, start, args, call)->header;
}

void environmentCall(Parser &P, ParseValue &result, const ParseValue &start, const ParseValue &args,
                     const ParseValue &end, const ParseValue &stmts, const ParseValue &close) {
  Ident opening = start.attr.ident;
  Ident closing = close.attr.ident;
  // kNoIdent means the closing carries no name to compare. For an environment box closed as list,
  // "Invalid closing tag: list" is recorded at the closing and "Begin of unclosed tag: box" at the
  // start, and the construct is still built.
  if (closing != kNoIdent && closing != opening) {
    reportName(P.ctx, kInvalidClosingTag, posOf(close), closing);
    reportName(P.ctx, kBeginOfUnclosedTag, posOf(start), opening);
  }
  // This has to be decided before userCall, which may chain a class initialisation for a call that
  // would then not be in the tree.
  if (dissolvesEnvironment(start, stmts, close)) {
    keepDefinitions(result, stmts);
    return;
  }
  TagCall call{};
  call.hasBody = true;
  call.body = stmts.node;
  call.tagEnd = posOf(end);
  call.closePos = posOf(close);
  call.closeVariant = close.attr.variant;
  single(result, &userCall(P, start, args, call)->header);
}

// Differs from tagCall in that the call counts as having a body, though an empty one. The tag's
// own end serves as the closing position, and the closing counts as explicit.
Node *emptyEnvironmentCall(Parser &P, const ParseValue &start, const ParseValue &args, const ParseValue &end) {
  TagCall call{};
  call.hasBody = true;
  call.tagEnd = posOf(end);
  call.closePos = posOf(end);
  call.closeVariant = kCloseExplicit;
  return &userCall(P, start, args, call)->header;
}

// ------------------------------------------------------------ definitions

void beginDefinition(Parser &P, ParseValue &result, NodeKind kind, const ParseValue &tag, const ParseValue &name) {
  // The class around the definition is noted at its start; endDefinition later tells a method from
  // a free definition by it.
  result.owner = classBeingCompiled(P.ctx);
  result.node = &beginDef(P.ctx, kind, posOf(tag), name.attr.ident)->header;
  result.last = nullptr;
}

void setParams(Parser &P, ParseValue &definition, const ParseValue &params) {
  // The node must still be the Definition here, so this has to run before classFromDefinition puts
  // a class record in its place.
  reinterpret_cast<Definition *>(definition.node)->params = params.node;
}

void setBody(Parser &P, ParseValue &definition, const ParseValue &stmts) {
  // Once classFromDefinition has run, node is the class and head the definition, and the body
  // belongs to the definition.
  Definition *def = definition.head ? definition.head : reinterpret_cast<Definition *>(definition.node);
  def->body = stmts.node;
}

void classFromDefinition(Parser &P, ParseValue &definition, const ParseValue &supers) {
  auto *def = reinterpret_cast<Definition *>(definition.node);
  // The definition moves to head because node is about to hold the class; setBody and
  // endDefinitionClass fetch it from there.
  definition.head = def;
  definition.node = &::classFromDefinition(P.ctx, def, supers.node)->header;
}

void beginClass(Parser &P, ParseValue &result, const ParseValue &tag, const ParseValue &name,
                const ParseValue &supers) {
  result.owner = classBeingCompiled(P.ctx);
  result.node = &::beginClass(P.ctx, posOf(tag), name.attr.ident, supers.node)->header;
  // endClassBlock reads last as the first statement of the block, so null here means a class
  // without any.
  result.last = nullptr;
}

void endDefinition(Parser &P, ParseValue &result, const ParseValue &definition) {
  auto *def = reinterpret_cast<Definition *>(definition.node);
  // The body is read from the definition, so setBody must have run before this.
  endDef(P.ctx, def, def->body, definition.owner);
  // A method lives in its class's method list, not among the statements.
  single(result, definition.owner ? nullptr : &def->header);
}

void endDefinitionClass(Parser &P, ParseValue &result, const ParseValue &definition) {
  auto *cls = reinterpret_cast<ClassRecord *>(definition.node);
  // The definition is ended before the class made from it. It never enters the statements itself:
  // only the class does, and only if endClass accepts it.
  endDef(P.ctx, definition.head, definition.head->body, nullptr);
  single(result, endClass(P.ctx, cls) ? &cls->header : nullptr);
}

void endClassBlock(Parser &P, ParseValue &result, const ParseValue &block, const ParseValue &end) {
  auto *cls = reinterpret_cast<ClassRecord *>(block.node);
  // For this value last is the head of the block's statements, not a list's tail. Methods do not
  // show up here, as endDefinition leaves no node for them, so anything but white space is an
  // error, reported once per class.
  for (const Node *s = block.last; s; s = s->next)
    if (!isWhiteSpaceText(s)) {
      // An end tag inserted by the error repair has no position: the class's then.
      Position pos = hasPosition(posOf(end)) ? posOf(end) : cls->header.pos;
      addTextMessage(P.ctx, kDefclassMethodsOnly, MessageClass::Error, pos);
      break;
    }
  single(result, endClass(P.ctx, cls) ? &cls->header : nullptr);
}

Node *superEntry(Parser &P, const ParseValue &name) {
  return &makeSuperEntry(P.ctx, posOf(name), name.attr.ident)->header;
}

// The list grows from its end: for parameters a and b, b is put before an empty rest and becomes
// last, then a is put before b and takes over b as last.
void prependParam(Parser &P, ParseValue &result, NodeKind kind, const ParseValue &start, Ident name,
                  Node *defaultValue, const ParseValue &rest) {
  auto *param = newNode<ArgNode>(P.ctx, kind, posOf(start));
  param->name = name;
  param->value = defaultValue;
  param->header.next = rest.node;
  result.node = &param->header;
  result.last = rest.last ? rest.last : &param->header;
}

// ------------------------------------------------------------ arguments and expressions

void prependArg(Parser &P, ParseValue &result, const ParseValue &start, Ident name, Node *value,
                const ParseValue &rest) {
  // Works from the end backwards like prependParam, but the kind is always TKarg.
  auto *arg = newNode<ArgNode>(P.ctx, TKarg, posOf(start));
  arg->name = name;
  arg->value = value;
  arg->header.next = rest.node;
  result.node = &arg->header;
  result.last = rest.last ? rest.last : &arg->header;
}

Ident itemName(Parser &P, const ParseValue &item) {
  // A missing or empty text gives kNoIdent, so no empty name is ever interned here.
  if (!item.attr.text || item.attr.textLength == 0) return kNoIdent;
  return internIdent(P.ctx, item.attr.text, item.attr.textLength);
}

Node *stringConstant(Parser &P, const ParseValue &text) {
  auto *node = newNode<ConstNode>(P.ctx, TKconst, posOf(text));
  // Starting from the empty string means that a token without text still yields a usable constant.
  node->value = stringValue(nullptr, 0);
  // The scanner's text lives in request memory; an inserted token's is "" and stays out.
  if (text.attr.text && text.attr.textLength > 0)
    node->value = stringValue(const_cast<char *>(text.attr.text), text.attr.textLength);
  return &node->header;
}

Node *constant(Parser &P, const ParseValue &token, Value value) {
  auto *node = newNode<ConstNode>(P.ctx, TKconst, posOf(token));
  node->value = value;
  return &node->header;
}

Node *nameExpr(Parser &P, const ParseValue &name) {
  auto *node = newNode<NameNode>(P.ctx, TKName, posOf(name));
  node->name = name.attr.ident;
  return &node->header;
}

Node *selectExpr(Parser &P, const ParseValue &value, const ParseValue &field) {
  // The position is that of the value on the left, not of the field name; indexExpr, binary and
  // methodCall likewise take their leftmost operand's.
  auto *node = newNode<SelectNode>(P.ctx, TKselect, posOf(value));
  node->value = value.node;
  node->field = field.attr.ident;
  return &node->header;
}

Node *indexExpr(Parser &P, const ParseValue &value, const ParseValue &index) {
  auto *node = newNode<IndexNode>(P.ctx, TKindex, posOf(value));
  node->value = value.node;
  node->index = index.node;
  return &node->header;
}

Node *binary(Parser &P, std::uint16_t op, const ParseValue &left, const ParseValue &right) {
  // And and or get a kind of their own, but both kinds share the BinaryNode layout and keep the
  // operator in op.
  NodeKind kind = op == kOpAnd || op == kOpOr ? TKexprshort : TKexprbin;
  auto *node = newNode<BinaryNode>(P.ctx, kind, posOf(left));
  node->op = op;
  node->left = left.node;
  node->right = right.node;
  return &node->header;
}

Node *unary(Parser &P, std::uint16_t op, const ParseValue &opToken, const ParseValue &operand) {
  // Here the operator comes first in the text, so the node takes its position from the operator
  // and not from the operand.
  auto *node = newNode<UnaryNode>(P.ctx, TKexprun, posOf(opToken));
  node->op = op;
  node->operand = operand.node;
  return &node->header;
}

// Side effects are not fixed here: statement builders such as whileStmt do that once, over the
// finished expression.
Node *assignExpr(Parser &P, const ParseValue &start, const ParseValue &target, const ParseValue &value) {
  auto *node = newNode<AssignExprNode>(P.ctx, TKassignexpr, posOf(start));
  node->target = target.node;
  node->value = value.node;
  return &node->header;
}

Node *functionCall(Parser &P, const ParseValue &name, const ParseValue &args) {
  // The kind of node is left to makeCall, so callers should not assume one.
  return makeCall(P.ctx, posOf(name), name.attr.ident, args.node);
}

Node *methodCall(Parser &P, const ParseValue &object, const ParseValue &method, const ParseValue &args) {
  // Unlike callenvStmt, this leaves object and arguments unfixed, because the node is part of a
  // larger expression.
  auto *node = newNode<MethodCallNode>(P.ctx, TKmethodcall, posOf(object));
  node->method = method.attr.ident;
  node->args = args.node;
  node->object = object.node;
  return &node->header;
}

Node *indexCall(Parser &P, const ParseValue &value, const ParseValue &index, const ParseValue &args) {
  // Value, index and arguments sit side by side in one node; no separate TKindex node is made for
  // the indexed part.
  auto *node = newNode<IndexCallNode>(P.ctx, TKindexcall, posOf(value));
  node->args = args.node;
  node->value = value.node;
  node->index = index.node;
  return &node->header;
}
