// Definitions: the defs, environments and classes a request has read so far,
// and the lookups the tag recognition asks while the page is scanned. The
// parser enters definitions through the operations here as it reduces
// <def>, <defenv> and <defclass>; a tag can be used only once its definition
// is in these tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/idents.h"
#include "frontend/syntax_tree.h"

struct RequestContext;

// Tag flags, set by the definition-only tags inside a definition's body (for
// a class they go to its constructor); the code generator copies them into
// compiled headers.
enum TagFlag : std::uint16_t {
  kFlagAutoclose = 1,     // <defautoclose>: closed implicitly
  kFlagHtml = 2,          // <defhtml>: HTML-style arguments; also closed implicitly
  kFlagPara = 4,          // <defpara>: paragraph-like
  kFlagContpara = 8,      // <defcontpara>: holds paragraphs (editor mode)
  kFlagInpara = 16,       // <definpara>: may stand inside a paragraph (editor mode)
  kFlagTranspara = 32,    // <deftranspara>: transparent for paragraphs
  kFlagWysiwyg = 64,      // <defwysiwyg>: editable in editor mode
  kFlagNowysiwyg = 128,   // <defnowysiwyg>: not editable in editor mode
  kFlagUsed = 256,        // a class that was used as a tag
  kFlagRemoveCdata = 512, // <defremovecdata>: ]]> disappears directly inside it
};

// A def (TKdef) or an environment (TKdefenv).
struct Definition {
  Node header;           // next: the next method in a class's method list
  Ident name;
  std::uint16_t flags;
  Node *previous;        // the definition of the same name this one replaced
  std::int32_t code;     // slot of the code generator, -1 until compiled
  Node *params;          // parameter list
  Node *body;            // statement list
};

struct SuperEntry;

// A class (TKclass).
struct ClassRecord {
  Node header;
  Ident name;            // as written
  std::uint16_t flags;   // kFlagUsed once used as a tag
  Node *previous;
  std::int32_t code;     // -1
  SuperEntry *supers;    // superclass list
  Ident globalName;      // the name in the global table: the name, or outer.name for a nested class
  Node *methods;         // defs, environments and nested classes; in source order once complete
  Definition *constructor; // own or inherited; null without one
  Definition *init;      // the method _Init, own or inherited
  std::int32_t idParamIndex;
  Node *idParam;
  std::uint32_t visited; // lookup generation that last passed this class
};

// A superclass entry: TKsuper for a class of this request, TKcompiledsuper
// for one from the run-time definition table.
struct SuperEntry {
  Node header;
  Ident name;
  ClassRecord *superclass;  // TKsuper
  const void *compiled;     // TKcompiledsuper: the compiled class header
};

// A definition of code already compiled for this request, as the run-time
// definition table answers for it.
struct CompiledTag {
  const void *handle = nullptr;        // the compiled procedure or class header; null: none
  NodeKind kind = TKnone;              // TKdef, TKdefenv or TKclass
  std::uint16_t flags = 0;             // tag flags; for a class those of its constructor
  NodeKind constructorKind = TKnone;   // for a class: TKdef or TKdefenv; TKnone without one
};

// Hooks into compiled code, empty until the interpreter installs them: the
// units the text is compiled on (a page's library, the running page under
// computed text) give tags, classes and functions as the text's own
// definitions do. Tag names are looked up only once interned, so loading
// compiled code interns the names of its definitions and members.
using RuntimeDefinitionLookup = CompiledTag (*)(RequestContext &ctx, Ident name);
using CompiledMemberLookup = CompiledTag (*)(RequestContext &ctx, const void *compiledClass, Ident name);

// A built-in function as the call checks see it; the built-in registry
// answers through the hook below (no hook: no name is a built-in).
struct BuiltinRecord;
constexpr std::uint16_t kUnlimitedArguments = 65535;
struct BuiltinSignature {
  const BuiltinRecord *record = nullptr; // null: not a built-in
  std::uint16_t minArgs = 0;
  std::uint16_t maxArgs = 0;             // kUnlimitedArguments: no limit
};
using BuiltinLookup = BuiltinSignature (*)(RequestContext &ctx, Ident name);

// The definitions being compiled, innermost first: the target of <defpara>
// and the other flag tags.
struct OpenDefinition {
  Node *record;          // a Definition or a ClassRecord
  OpenDefinition *outer;
};

constexpr int kMaxClassNesting = 99;

struct DefinitionState {
  Node **global;          // Ident -> null, the method mark, or a definition or class record
  std::size_t capacity;   // slots of `global`
  ClassRecord *stack[kMaxClassNesting]; // classes being compiled, innermost last
  int depth;
  Node *current;          // the def, environment or class that <defpara> and the like modify
  OpenDefinition *open;   // current and the definitions around it
  ClassRecord *object;    // the root class
  bool runTimeText;       // text is being compiled at run time
  bool editorSwitch;      // pages are compiled for the page editor (with a component level above 0)
  RuntimeDefinitionLookup runtimeDefinition;
  CompiledMemberLookup compiledMember;
  BuiltinLookup builtin;
  std::uint32_t lookupGeneration;
};

void createDefinitions(RequestContext &ctx);
void releaseDefinitions(RequestContext &ctx);

// The global table. An entry is nothing, the method mark (a method of that
// name exists in some class) or the current definition record of the name.
Node *globalEntry(const RequestContext &ctx, Ident name);
bool isMethodMark(const Node *entry);
// The definition or class record of a name; null for nothing and the mark.
Node *globalDefinition(const RequestContext &ctx, Ident name);
void setGlobalDefinition(RequestContext &ctx, Ident name, Node *record);
// Gives an empty slot the method mark.
void setMethodMark(RequestContext &ctx, Ident name);

// The definition stack of classes being compiled. pushClass is false when
// kMaxClassNesting classes are already open.
bool pushClass(RequestContext &ctx, ClassRecord *cls);
void popClass(RequestContext &ctx);
ClassRecord *classBeingCompiled(const RequestContext &ctx);

// New records (code -1, everything else empty).
Definition *newDefinition(RequestContext &ctx, NodeKind kind, Position pos, Ident name);
ClassRecord *newClass(RequestContext &ctx, Position pos, Ident name);
SuperEntry *newSuperEntry(RequestContext &ctx, Position pos, Ident name, ClassRecord *superclass);

// The method of a class by name: its own methods first (defs, environments,
// nested classes), then each superclass of this request in list order, depth
// first. None without a class, or for the class's own name. A class that
// appears twice among the superclasses (or inherits from itself) is searched
// once.
Node *findMethod(RequestContext &ctx, ClassRecord *cls, Ident name);

inline bool isClass(const Node *record) { return record && record->kind == TKclass; }
inline bool isEnvironment(const Node *record) { return record && record->kind == TKdefenv; }
inline bool isDef(const Node *record) { return record && record->kind == TKdef; }
// What calling the record runs: a def or environment itself, a class's
// constructor (null when it has none).
Definition *calleeOf(Node *record);
// The tag flags that decide how a record's tag is read: a def's or
// environment's own, a class's constructor's (0 without one).
std::uint16_t tagFlagsOf(const Node *record);

// ---------------------------------------------------------------- entering definitions
//
// The parser's actions for <def>, <defenv>, <defclass> and <inherit>. Every
// message carries the name concerned and is of class error; the tables stay
// usable whatever is reported.

constexpr char kTagOverwritten[] = "Tag overwritten by incompatible definition";
constexpr char kUsedClassOverwritten[] = "Used class can not be overwritten";
constexpr char kNotAClass[] = "Not a class";
constexpr char kSuperclassNotDefined[] = "Superclass not defined";
constexpr char kMethodNamedLikeClass[] = "Method may not have the same name as the enclosing class.";
constexpr char kMethodAlreadyDefined[] = "Method already defined";
constexpr char kMethodNotCompatible[] = "Overwritten Method not compatible";
constexpr char kDuplicateIdParameter[] = "Duplicate id parameter";
constexpr char kDefclassMethodsOnly[] = "Defclass must contain Method definitions only.";
constexpr char kTooManyNestedClasses[] = "Too many nested classes";

// Forgets the classes and definitions left open by an earlier compilation.
void beginDefinitionScope(RequestContext &ctx);

// <def name> or <defenv name>: a new record, entered at once (its body may
// call it). Outside classes it replaces the global definition of the name
// unless that is a class used as a tag or of the other kind; inside a class
// it is a method (registered by endDef), the class's constructor when named
// like the class, its initialiser when named _Init. It becomes the current
// definition.
Definition *beginDef(RequestContext &ctx, NodeKind kind, Position pos, Ident name);
// The end tag: stores the body and, when `owner` (the class being compiled
// when the definition began) is not null, registers it as a method there.
// The current definition goes back to the enclosing one.
void endDef(RequestContext &ctx, Definition *def, Node *body, ClassRecord *owner);

// A superclass entry for <inherit name>: the class of that name, or the root
// class Object after "Not a class" or "Superclass not defined".
SuperEntry *makeSuperEntry(RequestContext &ctx, Position pos, Ident name);
// <defclass name><inherit supers>: a new class, pushed on the definition
// stack and made the current definition.
ClassRecord *beginClass(RequestContext &ctx, Position pos, Ident name, Node *supers);
// <def name params><inherit supers> (or <defenv>): `def`, begun with
// beginDef, becomes the constructor of a new class of its name, which takes
// its place in the tables and is pushed on the definition stack.
ClassRecord *classFromDefinition(RequestContext &ctx, Definition *def, Node *supers);
// Completes a class (constructor, initialiser, method order, id parameter)
// and pops it; a nested class is registered in the class around it. Returns
// true for a class that stands on its own (not nested).
bool endClass(RequestContext &ctx, ClassRecord *cls);

// The flag tags: sets `flag` on the current definition (for a class, on its
// constructor); false when no definition is being compiled.
bool setDefinitionFlag(RequestContext &ctx, std::uint16_t flag);

// Editor mode: a component editor level above 0, or the editor switch.
bool editorMode(const RequestContext &ctx);
