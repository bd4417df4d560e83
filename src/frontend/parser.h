// The parser: reads the scanner's tokens and builds the syntax tree of a page
// (or of a text compiled at run time), entering definitions and classes as it
// goes. Syntax errors are reported and repaired, never fatal: one parse
// reports as many errors as it can and always yields a complete tree.
#pragma once

struct RequestContext;
struct Node;

// Parses the current source to its end (start the scanner with a source and
// beginPageScan first). The result starts with the hoisted TKclassinit
// nodes, in the order of the calls that caused them, followed by the page's
// statements. compiledClean is left as the caller set it unless a message
// is stored; a caller compiling a page file sets it first (parsePageFile).
Node *parsePage(RequestContext &ctx);
// Sets compiledClean, then parses.
Node *parsePageFile(RequestContext &ctx);
