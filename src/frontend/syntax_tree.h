// The syntax tree: every node starts with the same header; lists are chains
// over `next` in source order. The kind numbers are part of the interface
// (the code generator and the icode files use them). The scanner makes the
// text nodes; the parser makes the rest.
#pragma once

#include <cstdint>

#include "frontend/positions.h"

enum NodeKind : std::uint16_t {
  TKnone = 0,
  TKtext = 1,
  TKfield = 4,
  TKfname = 5,
  TKupdate = 6,
  TKquery = 7,
  TKshell = 44,
  TKinclude = 46,
  TKwhile = 47,
  TKmail = 48,
  TKfor = 49,
  TKforeach = 50,
  TKstamp = 51,
  TKassign = 52,
  TKdatabase = 54,
  // query sections: the slot a section's statements go to
  TKhead = 55,
  TKbody = 56,
  TKrowbegin = 57,
  TKrowend = 58,
  TKcolumn = 59,
  TKfoot = 60,
  TKempty = 61,
  TKsep = 63,
  TKtop = 64,
  TKrow = 65, // named, never built
  TKwritefile = 66,
  TKwritefilemode = 67,
  TKexprshort = 69,
  TKexprbin = 70,
  TKexprun = 71,
  TKassignexpr = 72,
  TKoutputfmt = 73,
  TKcall = 74,
  TKindex = 75,
  TKevalfirst = 76,
  TKoutputexpr = 77,
  TKmethodcall = 78,
  TKcallenv = 79,
  TKoutput = 81,
  TKindexcall = 82,
  TKName = 92,
  TKthis = 93,
  TKparent = 94,
  TKconst = 95,
  TKselect = 96,
  TKcreator = 97,
  TKdef = 100,
  TKdefenv = 101,
  TKarg = 102,
  TKdefbodyval = 105,
  TKoutparam = 106,
  TKidparam = 107,
  TKclass = 108,
  TKparamsval = 110,
  TKclassinit = 111,
  TKdefbody = 112,
  // 120-125: a user tag call; the kind is the call variant (see tags.h)
  TKusercall = 120,
  TKellipsis = 130,
  TKtupleparam = 131,
  TKtablemark = 140,
  TKtableendmark = 141,
  TKbreak = 200,
  TKreturn = 201,
  TKcompiledsuper = 260, // a superclass from the run-time definition table
  TKsuper = 261,         // a superclass defined in this request
};

struct Node {
  Node *next; // following node of the same list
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
