// The instruction set of the stack machine: one list owns every opcode.
//
// A unit's code is a byte string of variable-length instructions. Byte 0 of
// an instruction is its opcode; its layout says what follows. All multi-byte
// fields are little-endian. The layouts (offsets from the opcode):
//
//   None         op                               1 byte
//   Byte         op  u8                           2 bytes: operator or format code
//   Int8         op  i8                           2 bytes
//   Builtin      op  count  builtin               3 bytes: argument count, built-in number
//   Value        op  [16-byte Value, file layout] 17 bytes, unaligned
//   ShortString  op  text... NUL                  2 + length (text up to 10 bytes, no NUL inside)
//   Pad          0xDE                             1 byte at an odd offset, before an aligned instruction
//
// Layouts with 16-bit operands start at an even offset: the writer leaves one
// fill byte (0xDE, `PAD`) in front of the opcode when it would land on an odd
// offset, and every reader steps over that byte. Byte 1 of these layouts is
// unused unless said.
//
//   Jump         op  -  i16 distance                                 4
//   JumpFar      op  -  distance low  distance high                  6
//   Name         op  -  ident                                        4
//   Slot         op  -  slot                                         4
//   Int16        op  -  i16                                          4
//   Int32        op  -  low half  high half                          6
//   SlotName     op  -  slot  ident                                  6
//   NameSkip     op  -  ident  skip                                  6
//   SlotSkip     op  -  slot  skip                                   6
//   Text         op  -  total  text...                               total (= 4 + text)
//   String       op  -  total  text... NUL  -                        total (= text + 6)
//   Body         op  -  total  body... END                           4, then the body
//   Forin        op  -  total  second  body... END  separator... END 6, then the bodies
//   Query        op  -  total  ten section offsets  sections...      24, then the sections
//   Call         op  n  name  end low  end high  n names  - -        10 + 2n, then the body
//   Procedure    kind - name back link(2) flags params slots entries marker entries(6 each)
//   Class        kind - name flags globalName ctor(2) members(2) n idPos idName next(2) names
//
// Distances (jumps, skips, body ends, section offsets) count from the opcode
// of the instruction that holds them; "total" is the distance from the opcode
// to the instruction after the last body. 32-bit values are two 16-bit halves,
// low half first. A body ends with END. The two last bytes of a call are never
// written: they keep the fill byte 0xDE. Procedure and class headers sit in
// the code behind the procedures' bodies; see headers.h.
#pragma once

#include <array>
#include <cstdint>

enum class Layout : std::uint8_t {
  Invalid, // no instruction has this opcode
  None,
  Pad,
  Byte,
  Int8,
  Builtin,
  Value,
  ShortString,
  Jump,
  JumpFar,
  Name,
  Slot,
  Int16,
  Int32,
  SlotName,
  NameSkip,
  SlotSkip,
  Text,
  String,
  Body,
  Forin,
  Query,
  Call,
  Procedure,
  Class,
};

// OP(name, code, layout). Codes below 200 are the syntax-tree kinds that
// produce the instruction; codes are fixed by the icode file format.
// grep ORDER OP if you change these: the tables in opcodes.cpp follow it.
#define KORVEX_OPCODES(OP)                                                                               \
  /* control and bodies */                                                                              \
  OP(END, 0, None)                  /* ends the current body: status normal end */                       \
  OP(BREAK_OUT, 200, None)          /* <break> outside a loop: the body ends with status break */        \
  OP(RETURN, 201, None)             /* <return>: the body ends with status return */                     \
  OP(RETURN_VALUE, 254, None)       /* result := top (moved if temporary); pop; status return value */   \
  OP(JUMP, 251, Jump)               /* ip += distance */                                                 \
  OP(JUMP_FAR, 233, JumpFar)        /* ip += 32-bit distance */                                          \
  OP(JUMP_IF_TRUE, 252, Jump)       /* top Boolean; pop; jump if true */                                 \
  OP(JUMP_IF_FALSE, 253, Jump)      /* top Boolean; pop; jump if false */                                \
  OP(OR_ELSE, 235, Jump)            /* top Boolean; true: jump keeping it; else pop */                   \
  OP(AND_THEN, 236, Jump)           /* top Boolean; false: jump keeping it; else pop */                  \
  OP(BREAK, 239, Jump)              /* to the loop's conditional jump at ip+distance, then its target */ \
  OP(POP, 80, None)                 /* pop without release */                                            \
  OP(PAD, 222, Pad)                 /* fill byte before an aligned instruction; stepped over */          \
  /* text and output */                                                                                 \
  OP(TEXT, 1, Text)                 /* write the text to the page output */                              \
  OP(PRINT, 81, None)               /* write top in the default format; pop */                           \
  OP(PRINT_FORMAT, 73, Byte)        /* write top in built-in format u8; pop */                           \
  OP(PRINT_FORMATTED, 77, None)     /* write top with the format String below it; pop both */            \
  OP(FIELD_VALUE, 4, None)          /* database row template: the current column's value */             \
  OP(FIELD_NAME, 5, None)           /* database row template: the current column's name */              \
  /* tags with bodies */                                                                                \
  OP(QUERY, 7, Query)               /* <dbquery>; the result variable's place is on the stack */         \
  OP(UPDATE, 6, Body)               /* <dbupdate> */                                                     \
  OP(STAMP, 51, Body)               /* <dbstamp> */                                                      \
  OP(DATABASE, 54, Body)            /* <dbdatabase> */                                                   \
  OP(SHELL, 44, Body)               /* <shell> (refused in secure mode) */                               \
  OP(INCLUDE, 46, Body)             /* <include> run at run time: the body's output names the file */    \
  OP(MAIL, 48, Call)                /* <mail>: call layout with name 0 */                                \
  OP(ASSIGN_TEXT, 52, Body)         /* <assign>: the body's output becomes a value */                    \
  OP(WRITEFILE, 66, Body)           /* <writefile>: the file name value is on the stack */               \
  OP(WRITEFILE_MODE, 67, Body)      /* <writefile> with a mode argument */                               \
  OP(FORIN, 50, Forin)              /* aggregate and loop variable place on the stack */                 \
  /* constants */                                                                                       \
  OP(PUSH_NULL, 229, None)          /* push Null */                                                      \
  OP(PUSH_TRUE, 215, None)          /* push true */                                                      \
  OP(PUSH_FALSE, 216, None)         /* push false */                                                     \
  OP(PUSH_INT8, 217, Int8)          /* push Integer -128..127 */                                         \
  OP(PUSH_INT16, 218, Int16)        /* push Integer -32768..32767 */                                     \
  OP(PUSH_INT32, 238, Int32)        /* push any other Integer */                                         \
  OP(PUSH_SHORT_STRING, 214, ShortString) /* push a String of up to 10 bytes */                          \
  OP(PUSH_STRING, 228, String)      /* push a String */                                                  \
  OP(PUSH_EMPTY_TUPLE, 227, None)   /* push a new empty Tuple (capacity 3) */                            \
  OP(PUSH_VALUE, 95, Value)         /* push any other constant (Real, Error) */                          \
  /* variables, fields and places */                                                                    \
  OP(LOAD_VAR, 92, Name)            /* push the variable's value; "Undefined variable" */                \
  OP(LOAD_SLOT, 219, Slot)          /* push closure slot of the locals; "Undefined variable" */          \
  OP(PLACE_VAR, 240, Name)          /* push the place of local variable name (created as Null) */        \
  OP(PLACE_SLOT, 223, Slot)         /* push the place of a closure slot */                               \
  OP(LOAD_FIELD, 96, Name)          /* top Tuple := its field's value */                                 \
  OP(PLACE_FIELD, 241, Name)        /* top Tuple := place of its field (added when missing) */           \
  OP(LOAD_INDEX, 75, None)          /* pop index and aggregate; push the element */                      \
  OP(PLACE_INDEX, 242, None)        /* pop index and Tuple; push the element's place */                  \
  OP(REF_VAR, 243, Name)            /* built-in argument F: the variable's value with its name */        \
  OP(REF_SLOT, 224, SlotName)       /* the same for a closure slot */                                    \
  OP(REF_FIELD, 244, Name)          /* the same for a field of the top Tuple */                          \
  OP(REF_INDEX, 245, None)          /* the same for an indexed element */                                \
  OP(REF_VALUE, 246, None)          /* built-in argument F naming no variable: drop the place */         \
  OP(MAKE_TEMPORARY, 76, None)      /* top becomes temporary; drop its place */                          \
  OP(ASSIGN, 72, None)              /* top = place, below = value: store; leave the value */             \
  OP(ASSIGN_REVERSED, 231, None)    /* top = value, below = place: store */                              \
  OP(PUSH_THIS, 93, None)           /* push the current object */                                        \
  OP(PUSH_PARENT, 94, None)         /* push the enclosing object */                                      \
  OP(PUSH_CREATOR, 97, None)        /* push the creating object */                                       \
  OP(PUSH_BODY, 105, None)          /* push the Closure of the environment body */                       \
  OP(PUSH_LOCALS, 110, None)        /* push a one-level copy of the locals (with _rest) */               \
  /* operators */                                                                                       \
  OP(BINARY, 70, Byte)              /* pop two, push left operator right */                              \
  OP(PLUS, 237, None)               /* + on numbers and strings */                                       \
  OP(UNARY, 71, Byte)               /* top := operator top */                                            \
  /* calls and procedures */                                                                            \
  OP(CALL_BUILTIN, 255, Builtin)    /* call the built-in with the top count slots */                     \
  OP(CALL, 74, Call)                /* procedure call in an expression */                                \
  OP(CALL_TAG, 120, Call)           /* tag call of a procedure or class found by name */                 \
  OP(CALL_TAG_CLASS, 121, Call)     /* tag call of a class found by name */                              \
  OP(CALL_TAG_METHOD, 122, Call)    /* tag call of a method of the current object */                     \
  OP(CALL_TAG_MEMBER, 123, Call)    /* tag call of a method or constructor of a class */                 \
  OP(CALL_TAG_OUTER, 124, Call)     /* tag call of a method of the caller frame's object */              \
  OP(CALL_TAG_SUBCLASS, 125, Call)  /* tag call of a subclass */                                         \
  OP(CALL_METHOD, 78, Call)         /* method call statement; object below the arguments */              \
  OP(CALL_METHOD_ENV, 79, Call)     /* method call with an environment body */                           \
  OP(CALL_METHOD_EXPR, 230, Call)   /* method call in an expression */                                   \
  OP(CALL_INDEX, 82, Call)          /* index call: written, never executed ("Invalid Token") */          \
  OP(CLASS_INIT, 111, Call)         /* initialisation part: new object of the class, its _Init */        \
  OP(ARG_VAR, 247, Name)            /* push a local variable as a by-reference argument */               \
  OP(ARG_SLOT, 225, SlotName)       /* the same for a closure slot */                                    \
  OP(ARG_FIELD, 248, Name)          /* top Tuple := by-reference argument for its field */               \
  OP(ARG_INDEX, 249, None)          /* pop index and aggregate; push a by-reference argument */          \
  OP(ARG_VALUE, 250, None)          /* top becomes a by-value argument */                                \
  OP(DEFBODY, 112, None)            /* <defbody>: run the environment body of the current call */        \
  OP(DEFBODY_CLOSURE, 234, None)    /* <defbody expr>: run the Closure on top */                         \
  OP(DEFAULT_VAR, 221, NameSkip)    /* parameter-tuple field exists: ip += skip; else push its place */  \
  OP(DEFAULT_SLOT, 232, SlotSkip)   /* slot holds a value: ip += skip; else push its place */            \
  OP(SET_THIS, 220, None)           /* a Tuple on top becomes the frame's thisObject */                  \
  OP(NAME_SLOT, 213, SlotName)      /* name closure slot of the locals tuple */                          \
  /* headers behind the procedures' code; never executed */                                            \
  OP(DEF_HEADER, 100, Procedure)    /* procedure header of a <def> */                                    \
  OP(DEFENV_HEADER, 101, Procedure) /* procedure header of a <defenv> */                                 \
  OP(CLASS_HEADER, 108, Class)      /* class header of a <defclass> */

enum class Op : std::uint8_t {
#define KORVEX_OP_ENUM(name, code, layout) name = code,
  KORVEX_OPCODES(KORVEX_OP_ENUM)
#undef KORVEX_OP_ENUM
};

constexpr std::uint8_t kFillByte = 0xDE; // fresh code bytes; the alignment pad
constexpr int kMaxCallArguments = 120;
constexpr int kMaxTextLength = 32763;   // text of one TEXT: its total is read as a signed 16-bit number
constexpr int kMaxPushStringLength = 32761; // text of one PUSH_STRING, for the same reason
constexpr int kMaxShortString = 10;     // text of a PUSH_SHORT_STRING
constexpr int kQuerySections = 10;

struct OpcodeInfo {
  const char *name; // null for codes without an instruction
  Layout layout;
};

// Indexed by opcode byte.
extern const std::array<OpcodeInfo, 256> kOpcodeTable;

inline const OpcodeInfo &opcodeInfo(std::uint8_t code) { return kOpcodeTable[code]; }
inline Layout layoutOf(Op op) { return kOpcodeTable[static_cast<std::uint8_t>(op)].layout; }
inline const char *opcodeName(Op op) { return kOpcodeTable[static_cast<std::uint8_t>(op)].name; }

// Layouts with 16-bit operands start at an even offset.
constexpr bool isAligned(Layout layout) {
  switch (layout) {
  case Layout::Invalid:
  case Layout::None:
  case Layout::Pad:
  case Layout::Byte:
  case Layout::Int8:
  case Layout::Builtin:
  case Layout::Value:
  case Layout::ShortString: return false;
  default: return true;
  }
}

// Length of a layout whose length does not depend on its operands; 0 for the others.
constexpr std::uint32_t fixedLength(Layout layout) {
  switch (layout) {
  case Layout::None:
  case Layout::Pad: return 1;
  case Layout::Byte:
  case Layout::Int8: return 2;
  case Layout::Builtin: return 3;
  case Layout::Value: return 17;
  case Layout::Jump:
  case Layout::Name:
  case Layout::Slot:
  case Layout::Int16:
  case Layout::Body: return 4;
  case Layout::JumpFar:
  case Layout::Int32:
  case Layout::SlotName:
  case Layout::NameSkip:
  case Layout::SlotSkip:
  case Layout::Forin: return 6;
  case Layout::Query: return 4 + 2 * kQuerySections;
  default: return 0;
  }
}
