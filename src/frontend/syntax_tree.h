// The syntax tree: every node starts with the same header; lists
// (statements, arguments, parameters, superclass entries, query sections)
// are chains over `next` in source order. The kind numbers are part of the
// interface: the code generator and the icode files use them. The scanner
// makes the text nodes, the parser the rest (the definition and class
// records of kinds 100, 101, 108, 260 and 261 are in definitions.h).
//
// A field that holds "stmts" or "args" holds the first node of a list (null
// for an empty list); "expr" is one expression node. Every record below is
// plain: the parser fills it once and nobody changes it afterwards, except
// side-effect fixing, which may put a TKevalfirst node between a parent and
// one of its operands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/idents.h"
#include "core/positions.h"
#include "core/value.h"

// X(name, number, record) -- grep ORDER NODE if you change these.
#define KORVEX_NODE_KINDS(X)                                                                                           \
  X(TKnone, 0, Node)                 /* no node */                                                                     \
  X(TKtext, 1, TextNode)             /* page text */                                                                   \
  X(TKfield, 4, Node)                /* <field> */                                                                     \
  X(TKfname, 5, Node)                /* <fname> */                                                                     \
  X(TKupdate, 6, BodyNode)           /* <dbupdate> body */                                                             \
  X(TKquery, 7, QueryNode)           /* <dbquery> */                                                                   \
  X(TKifbool, 41, IfNode)            /* <if>, <elsif> */                                                               \
  X(TKshell, 44, BodyNode)           /* <shell> body */                                                                \
  X(TKinclude, 46, BodyNode)         /* <include> block */                                                             \
  X(TKwhile, 47, WhileNode)                                                                                            \
  X(TKmail, 48, MailNode)                                                                                              \
  X(TKfor, 49, ForNode)                                                                                                \
  X(TKforeach, 50, ForeachNode)      /* <forin> */                                                                     \
  X(TKstamp, 51, BodyNode)           /* <dbstamp> body */                                                              \
  X(TKassign, 52, AssignNode)        /* <assign target> body: the text is assigned */                                  \
  X(TKdatabase, 54, BodyNode)        /* <dbdatabase> body */                                                           \
  X(TKhead, 55, BodyNode)            /* query sections: the statements of one section */                              \
  X(TKbody, 56, BodyNode)                                                                                              \
  X(TKrowbegin, 57, BodyNode)                                                                                          \
  X(TKrowend, 58, BodyNode)                                                                                            \
  X(TKcolumn, 59, BodyNode)                                                                                            \
  X(TKfoot, 60, BodyNode)                                                                                              \
  X(TKempty, 61, BodyNode)                                                                                             \
  X(TKsep, 63, BodyNode)                                                                                               \
  X(TKtop, 64, BodyNode)                                                                                               \
  X(TKrow, 65, BodyNode)             /* named, never built */                                                          \
  X(TKwritefile, 66, AssignNode)     /* <writefile name> body */                                                       \
  X(TKwritefilemode, 67, AssignNode) /* <writefile name, mode> body; the mode is not kept */                           \
  X(TKexprshort, 69, BinaryNode)     /* && and || */                                                                   \
  X(TKexprbin, 70, BinaryNode)       /* every other binary operator, and "," building tuples */                       \
  X(TKexprun, 71, UnaryNode)         /* unary - (code 95) and ! (33) */                                                \
  X(TKassignexpr, 72, AssignExprNode)                                                                                  \
  X(TKoutputfmt, 73, OutputFmtNode)  /* <? expr html> and the other format names */                                    \
  X(TKcall, 74, CallNode)            /* f(args) */                                                                     \
  X(TKindex, 75, IndexNode)          /* a[i] */                                                                        \
  X(TKevalfirst, 76, EvalFirstNode)  /* made by side-effect fixing */                                                  \
  X(TKoutputexpr, 77, OutputExprNode) /* <? expr format> with any other format */                                      \
  X(TKmethodcall, 78, MethodCallNode) /* x.m(args) */                                                                  \
  X(TKcallenv, 79, CallEnvNode)      /* <callenv x.m(args)> body */                                                    \
  X(TKoutput, 81, ExprNode)          /* <? expr> */                                                                    \
  X(TKindexcall, 82, IndexCallNode)  /* a[i](args) */                                                                  \
  X(TKName, 92, NameNode)                                                                                              \
  X(TKthis, 93, Node)                                                                                                  \
  X(TKparent, 94, Node)                                                                                                \
  X(TKconst, 95, ConstNode)                                                                                            \
  X(TKselect, 96, SelectNode)        /* x.field */                                                                     \
  X(TKcreator, 97, Node)                                                                                               \
  X(TKdef, 100, Definition)                                                                                            \
  X(TKdefenv, 101, Definition)                                                                                         \
  X(TKarg, 102, ArgNode)             /* an argument; also a parameter name or name=default */                          \
  X(TKdefbodyval, 105, Node)         /* defbody as a value */                                                          \
  X(TKoutparam, 106, ArgNode)        /* parameter *name */                                                             \
  X(TKidparam, 107, ArgNode)         /* parameter **name or **name=default */                                          \
  X(TKclass, 108, ClassRecord)                                                                                         \
  X(TKparamsval, 110, Node)          /* the parameters of the running call (component editor) */                      \
  X(TKclassinit, 111, ClassInitNode) /* a class initialiser to run before the page */                                  \
  X(TKdefbody, 112, ExprNode)        /* <defbody> or <defbody expr>; expr may be null */                               \
  X(TKusercall, 120, UserCallNode)   /* 120-125: a user tag call, the kind being the call variant */                  \
  X(TKellipsis, 130, ArgNode)        /* parameter ... (no name, no default) */                                         \
  X(TKtupleparam, 131, ArgNode)      /* parameter @name or @this */                                                    \
  X(TKtablemark, 140, Node)          /* editor table */                                                                \
  X(TKtableendmark, 141, Node)                                                                                         \
  X(TKbreak, 200, Node)                                                                                                \
  X(TKreturn, 201, ExprNode)         /* <return> or <return expr>; expr may be null */                                 \
  X(TKcompiledsuper, 260, SuperEntry) /* superclass from the run-time definition table */                              \
  X(TKsuper, 261, SuperEntry)        /* superclass defined in this request */

enum NodeKind : std::uint16_t {
#define KORVEX_NODE_ENUM(name, number, record) name = number,
  KORVEX_NODE_KINDS(KORVEX_NODE_ENUM)
#undef KORVEX_NODE_ENUM
};

// The name of a kind ("TKifbool"); 120-125 are all "TKusercall"; "?" for
// numbers that are no kind.
const char *nodeKindName(unsigned kind);
inline bool isUserCall(unsigned kind) { return kind >= 120 && kind <= 125; }

struct Node {
  Node *next;   // following node of the same list
  NodeKind kind;
  Position pos; // the first token of the construct
};

// Page text (kind TKtext): the bytes, NUL-terminated. `length` counts the
// bytes without the NUL, so text holding NUL bytes survives whole.
struct TextNode {
  Node header;
  std::uint32_t length;
  char text[1]; // `length` bytes and a NUL
};

// TKupdate, TKstamp, TKdatabase, TKshell, TKinclude, and one query section
// (TKhead ... TKtop).
struct BodyNode {
  Node header;
  Node *stmts;
};

// The slots of a query, in this order.
enum QuerySlot : int {
  kSlotTop, kSlotHead, kSlotBody, kSlotRowbegin, kSlotColumn, kSlotRowend, kSlotFoot, kSlotSep, kSlotEmpty,
  kQuerySlots
};

// TKquery: each slot holds the statements of the first section of its kind
// (null when the query has none); `stmts` what stands before the first
// section; `sections` every section node in source order (BodyNodes).
struct QueryNode {
  Node header;
  Node *slots[kQuerySlots];
  Node *stmts;
  Node *sections;
  Ident name; // the query name, 0 without one
};

// TKifbool: an <elsif> is a nested TKifbool as the only else statement.
struct IfNode {
  Node header;
  Node *condition;
  Node *thenStmts;
  Node *elseStmts;
};

struct WhileNode {
  Node header;
  Node *condition;
  Node *stmts;
};

// TKfor: start is a TKassignexpr of the loop variable, positioned at its =.
struct ForNode {
  Node header;
  Node *start;
  Node *end;
  Node *step;
  Node *stmts;
  Node *separator; // the <forsep> statements
};

// TKforeach: <forin variable aggregate>.
struct ForeachNode {
  Node header;
  Node *aggregate;
  Node *variable;
  Node *stmts;
  Node *separator;
};

// TKassign (target), TKwritefile and TKwritefilemode (file name).
struct AssignNode {
  Node header;
  Node *target;
  Node *stmts;
};

struct MailNode {
  Node header;
  Node *args;
  Node *stmts;
};

// TKoutput, TKdefbody, TKreturn.
struct ExprNode {
  Node header;
  Node *expr; // null for <defbody> and <return> without a value
};

// Format codes of <? expr name>.
enum OutputFormat : std::uint16_t {
  kFormatHtml = 1, kFormatQuoted = 3, kFormatInput = 4, kFormatFurl = 5, kFormatCdfn = 6, kFormatDbhtml = 7,
  kFormatHstv = 8,
};

struct OutputFmtNode {
  Node header;
  std::uint16_t format;
  Node *expr;
};

struct OutputExprNode {
  Node header;
  Node *expr;
  Node *format;
};

struct ClassRecord;

// TKusercall (kinds 120-125, the call variant). A def call has no body
// (hasBody false, body null); an environment call always has one, possibly
// empty.
struct UserCallNode {
  Node header;
  Ident name;
  Node *args;
  Node *body;
  bool hasBody;
  // The class record when the tag names a class of this request; for the
  // pp calls of editor mode the definition record of pp; otherwise null.
  Node *classRecord;
  Position tagEnd;          // the > (or />) ending the opening tag
  Position closePos;        // the closing tag; none for a def call
  std::uint8_t closeVariant; // 0-3, see CloseVariant
};

struct ClassInitNode {
  Node header;
  UserCallNode *call;
};

// TKcallenv: <callenv object.method(args)> stmts </callenv>.
struct CallEnvNode {
  Node header;
  Ident method;
  Node *args;
  Node *object;
  Node *stmts;
};

// TKarg: an argument (name 0 when positional). As a parameter (TKarg,
// TKoutparam, TKidparam, TKellipsis, TKtupleparam) `value` is the default
// expression or null; @this has the name `this`, ... has name 0.
struct ArgNode {
  Node header;
  Ident name;
  Node *value;
};

// Operator codes: the ASCII code of a character.
enum OperatorCode : std::uint16_t {
  kOpNot = 33, kOpNotEqual = 35, kOpModulo = 37, kOpTimes = 42, kOpPlus = 43, kOpComma = 44, kOpMinus = 45,
  kOpDivide = 47, kOpLess = 60, kOpGreater = 62, kOpNegate = 95, kOpEqual = 101, kOpGreaterEqual = 103,
  kOpLessEqual = 108, kOpAnd = 110, kOpOr = 111,
};

// TKexprbin, TKexprshort.
struct BinaryNode {
  Node header;
  std::uint16_t op;
  Node *left;
  Node *right;
};

struct UnaryNode {
  Node header;
  std::uint16_t op;
  Node *operand;
};

struct AssignExprNode {
  Node header;
  Node *target;
  Node *value;
};

struct IndexNode {
  Node header;
  Node *value;
  Node *index;
};

struct SelectNode {
  Node header;
  Node *value;
  Ident field;
};

struct NameNode {
  Node header;
  Ident name;
};

// TKconst: Integer, Real, String (pool bytes, or null for ""), Boolean, Null,
// or Tuple for `emptytuple` (no tuple record: the code pushes a new one).
struct ConstNode {
  Node header;
  Value value;
};

struct BuiltinRecord; // the built-in registry's record

struct CallNode {
  Node header;
  Ident function;
  Node *args;
  const BuiltinRecord *builtin; // null unless the function is a built-in
};

struct MethodCallNode {
  Node header;
  Ident method;
  Node *args;
  Node *object;
};

struct IndexCallNode {
  Node header;
  Node *args;
  Node *value;
  Node *index;
};

struct EvalFirstNode {
  Node header;
  Node *expr;
};

struct RequestContext;

// A zeroed node of `size` bytes from the request pool with its header set.
Node *allocNode(RequestContext &ctx, std::size_t size, NodeKind kind, Position pos);
template <class T> T *newNode(RequestContext &ctx, NodeKind kind, Position pos) {
  return reinterpret_cast<T *>(allocNode(ctx, sizeof(T), kind, pos));
}
