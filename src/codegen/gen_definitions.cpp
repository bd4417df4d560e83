// Procedures and classes: their code and headers behind the main code.
#include <vector>

#include "codegen/generator.h"
#include "codegen/generator_internal.h"
#include "core/messages.h"
#include "frontend/definitions.h"

namespace {

// A record counts as library when its file number is at most g.libraryFiles. genProcedure and
// genClass return at once for it, so its nested definitions are not visited from there either.
bool fromLibrary(const Generator &g, const Node *record) { return record->pos.file <= g.libraryFiles; }

// Decides both the hasDefault flag of the header entry and whether genDefault runs, so that header
// and code agree.
bool hasDefaultCode(const Node *param) {
  return (param->kind == TKarg || param->kind == TKidparam) && as<ArgNode>(param).value;
}

// Parameters before the tuple marker (@x or @this) live in slots; the ones
// after it are fields of the parameter tuple. Every default is computed in
// the callee when the caller passed nothing.
void genDefault(Generator &g, const Node *param, int slot) {
  const auto &arg = as<ArgNode>(param);
  std::uint32_t at = slot >= 0 ? emitDefault(g.ctx, g.unit, Op::DEFAULT_SLOT, static_cast<std::uint16_t>(slot))
                               : emitDefault(g.ctx, g.unit, Op::DEFAULT_VAR, arg.name);
  genExpr(g, arg.value);
  if (param->kind == TKidparam) emitOp(g.ctx, g.unit, Op::SET_THIS);
  // The place comes before the value here, the opposite of the order genExpr uses for ASSIGN,
  // hence the reversed form. The POP then drops the assignment's result, and the skip leads past
  // it.
  emitOp(g.ctx, g.unit, Op::ASSIGN_REVERSED);
  emitOp(g.ctx, g.unit, Op::POP);
  patchSkip(g.ctx, g.unit, at, g.unit.length, param->pos);
}

void genProcedure(Generator &g, const Definition &def) {
  if (fromLibrary(g, &def.header)) return;
  g.statementPos = def.header.pos;
  // Slots and the loop exit belong to the code being generated, so the procedure starts with an
  // empty table and no enclosing loop. Both are put back before the nested definitions are
  // generated.
  Value outerSlots = g.slotTable;
  std::uint32_t outerExit = g.loopExit;
  newTupleValue(g.ctx, g.slotTable);
  g.loopExit = 0;

  std::vector<HeaderEntry> entries;
  std::uint16_t marker = kNoTupleMarker;
  for (const Node *p = def.params; p; p = p->next) {
    Ident name = as<ArgNode>(p).name;
    if (isGlobalName(name))
      addTextMessageWithInfo(g.ctx, kIllegalParameterName, MessageClass::Fatal, p->pos, InfoClass::Ident, &name);
    // The marker is the index of the first tuple parameter. For a, b, @x, c it becomes 2: a and b
    // ask for slots, while @x and c are entered with kNoSlot.
    if (p->kind == TKtupleparam && marker == kNoTupleMarker) marker = static_cast<std::uint16_t>(entries.size());
    bool slotted = marker == kNoTupleMarker && p->kind != TKellipsis;
    int slot = slotted ? slotOf(g, name) : -1;
    entries.push_back({static_cast<std::uint8_t>(p->kind), hasDefaultCode(p), name,
                       slot < 0 ? kNoSlot : static_cast<std::uint16_t>(slot)});
  }
  // Slots below this number belong to parameters. The body may add more while it is generated, and
  // those get entries of their own afterwards.
  std::size_t parameterSlots = static_cast<std::size_t>(g.slotTable.tuple->count);

  // Taken before the defaults, so they are the procedure's first instructions and run ahead of the
  // body.
  std::uint32_t codeStart = g.unit.length;
  int i = 0;
  for (const Node *p = def.params; p; p = p->next, ++i)
    if (hasDefaultCode(p)) genDefault(g, p, entries[i].slot == kNoSlot ? -1 : entries[i].slot);
  genStatements(g, def.body);
  emitOp(g.ctx, g.unit, Op::END);

  // Read only after the body, when the table is complete. The added entries follow the parameters,
  // so the parameter count passed below is i, not the number of entries.
  const Tuple *slots = g.slotTable.tuple;
  for (std::size_t s = parameterSlots; s < static_cast<std::size_t>(slots->count); ++s)
    entries.push_back({kSlotEntryKind, false, slots->fields[s].ident, static_cast<std::uint16_t>(s)});
  ProcedureHeader header{def.header.kind == TKdefenv ? Op::DEFENV_HEADER : Op::DEF_HEADER,
                         def.name,
                         codeStart,
                         def.flags,
                         static_cast<std::uint16_t>(i),
                         static_cast<std::uint16_t>(slots->count),
                         marker,
                         entries.data(),
                         static_cast<std::uint16_t>(entries.size())};
  std::uint32_t at = emitProcedureHeader(g.ctx, g.unit, header, def.header.pos);
  chainDefinition(g.unit, g.chain, at);
  // genClass looks here to link a constructor and to avoid generating one a second time.
  g.headers[&def.header] = at;
  emitOp(g.ctx, g.unit, Op::END);

  g.slotTable = outerSlots;
  g.loopExit = outerExit;
  // Nested definitions come after this procedure's header, so their code does not lie inside its
  // body. g.chain is unchanged, so they are linked at the same level as this procedure.
  genDefinitionsIn(g, def.body);
}

bool listed(const Node *list, const Node *record) {
  for (const Node *n = list; n; n = n->next)
    if (n == record) return true;
  return false;
}

void genClass(Generator &g, const ClassRecord &cls) {
  if (fromLibrary(g, &cls.header)) return;
  // emitClassHeader expects to follow an END.
  emitOp(g.ctx, g.unit, Op::END);
  std::vector<Ident> inherited;
  for (const SuperEntry *s = cls.supers; s; s = reinterpret_cast<const SuperEntry *>(s->header.next))
    inherited.push_back(s->name);
  ClassHeader header{cls.name,
                     cls.flags,
                     cls.globalName ? cls.globalName : cls.name,
                     static_cast<std::uint16_t>(cls.idParam ? cls.idParamIndex : 0),
                     cls.idParam ? as<ArgNode>(cls.idParam).name : kNoIdent,
                     inherited.data(),
                     static_cast<std::uint16_t>(inherited.size())};
  std::uint32_t at = emitClassHeader(g.ctx, g.unit, header);
  chainDefinition(g.unit, g.chain, at);
  g.headers[&cls.header] = at;

  // Copied after the class itself was chained, so the next header at the outer level is linked
  // from this one. Meanwhile the previous offset of -1 makes the first member hang from the
  // class's member link.
  DefinitionChain outer = g.chain;
  g.chain = DefinitionChain{static_cast<std::int32_t>(at), -1};
  // A class made from a def head (<def C><inherit B>) has that def as its
  // constructor without listing it among its methods.
  const Node *constructor = cls.constructor ? &cls.constructor->header : nullptr;
  // All three tests guard against wrong or double code: a constructor of another name is not this
  // class's def head, a listed one is generated by the loop below, and one with a header is
  // already written.
  if (constructor && cls.constructor->name == cls.name && !listed(cls.methods, constructor) &&
      !g.headers.count(constructor))
    genProcedure(g, *cls.constructor);
  for (const Node *m = cls.methods; m; m = m->next) {
    if (m->kind == TKclass) genClass(g, as<ClassRecord>(m));
    else if (m->kind == TKdef || m->kind == TKdefenv) genProcedure(g, as<Definition>(m));
  }
  g.chain = outer;
  // The constructor is linked once its header is written, also when it
  // comes after the class header (an own constructor always does).
  if (constructor) {
    auto found = g.headers.find(constructor);
    // Without an entry in g.headers the constructor link stays unset, as emitClassHeader left it.
    if (found != g.headers.end()) setClassConstructor(g.unit, at, found->second);
  }
}

} // namespace

// Looks for definitions at any depth of the statements handled below and writes no code for the
// statements themselves. Headers are chained in the order of this walk. A null list does nothing,
// so optional bodies need no test; a new statement kind with a body needs a case here, or
// definitions inside it get no code.
void genDefinitionsIn(Generator &g, const Node *list) {
  for (const Node *n = list; n; n = n->next) {
    switch (n->kind) {
    case TKdef:
    case TKdefenv: genProcedure(g, as<Definition>(n)); break;
    case TKclass: genClass(g, as<ClassRecord>(n)); break;
    case TKifbool:
      genDefinitionsIn(g, as<IfNode>(n).thenStmts);
      genDefinitionsIn(g, as<IfNode>(n).elseStmts);
      break;
    case TKwhile: genDefinitionsIn(g, as<WhileNode>(n).stmts); break;
    case TKfor:
      genDefinitionsIn(g, as<ForNode>(n).stmts);
      genDefinitionsIn(g, as<ForNode>(n).separator);
      break;
    case TKforeach:
      genDefinitionsIn(g, as<ForeachNode>(n).stmts);
      genDefinitionsIn(g, as<ForeachNode>(n).separator);
      break;
    case TKassign:
    case TKwritefile:
    case TKwritefilemode: genDefinitionsIn(g, as<AssignNode>(n).stmts); break;
    case TKupdate:
    case TKstamp:
    case TKdatabase:
    case TKshell:
    case TKinclude: genDefinitionsIn(g, as<BodyNode>(n).stmts); break;
    case TKquery:
      genDefinitionsIn(g, as<QueryNode>(n).stmts);
      for (const Node *s = as<QueryNode>(n).sections; s; s = s->next) genDefinitionsIn(g, as<BodyNode>(s).stmts);
      break;
    case TKmail: genDefinitionsIn(g, as<MailNode>(n).stmts); break;
    case TKcallenv: genDefinitionsIn(g, as<CallEnvNode>(n).stmts); break;
    default:
      if (isUserCall(n->kind)) genDefinitionsIn(g, as<UserCallNode>(n).body);
      break;
    }
  }
}
