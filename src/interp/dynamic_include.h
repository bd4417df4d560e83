// Dynamic includes: <include> whose body computes the file name at run
// time. The file runs from its preprocessed icode file (extension kvi),
// which the development page `$debug=inc` writes; a dynamic include is never
// compiled while a page runs.
#pragma once

#include <string>
#include <string_view>

struct RequestContext;
struct CodeUnit;

constexpr char kDynamicIncludeNotFound[] = "Dynamic Include File not found: ";
constexpr char kPreprocessedNotFound[] = "Preprocessed Dynamic Include File not found: ";
constexpr char kIncludeNotUpToDate[] = "Dynamic Include File not up to date: ";
constexpr char kPreprocessedNotUpToDate[] = "Preprocessed Dynamic Include File not up to date: ";
constexpr char kInvalidIncludeFileName[] = "Invalid include file name: ";

// The names of the include files preprocessed in this request.
struct IncludeName {
  const char *name;
  IncludeName *next;
};

// The note a client that may debug sees before the error about an include
// file: `opening`, a double quote, the name and the include path; with
// `withLink` the link that preprocesses the file.
void writeIncludeNote(RequestContext &ctx, const char *opening, std::string_view name, bool withLink);
// The link that preprocesses the include file `name` of this page.
void writePreprocessLink(RequestContext &ctx, std::string_view name);

// Compiles the include file `name` (found along the include path) on top of
// the installed `base` and writes its icode file; unless `quiet`, says so on
// the page. The errors end the request.
void preprocessInclude(RequestContext &ctx, CodeUnit &base, const std::string &name, bool quiet);
// The development page that preprocesses the include files that the form
// variable `inc` names (a String, or a Tuple of Strings) on the page
// `baseFile`. Form variables: `quiet`, `website`, `redirect`, `back`,
// `parent`.
void preprocessPage(RequestContext &ctx, const std::string &baseFile);
// Whether `name` was preprocessed in this request.
bool preprocessedInRequest(RequestContext &ctx, std::string_view name);
// Whether the include file `name` has a current icode file: preprocessed in
// this request, or found along the include path with an icode file not
// older than its source.
bool includeFilePreprocessed(RequestContext &ctx, const std::string &name);
