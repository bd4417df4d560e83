// Compiling a page and its library within a request: which files they are,
// loading the library from its icode when it is current, compiling a source
// on the units installed. The page driver, the development pages and the
// include preprocessing build on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct RequestContext;
struct CodeUnit;
struct Node;

// The page and its library: source paths and icode names.
struct PageFiles {
  std::string page, pageIcode;
  std::optional<std::string> library, libraryIcode;
};

// None when the page's icode name would be too long; a library whose icode
// name would be is left out.
std::optional<PageFiles> pageFiles(RequestContext &ctx, const std::string &filePath);

// The icode exists. Whether the page and its includes are still the ones it
// was compiled from is known once it is loaded (icodeCurrent); a page that
// is gone runs from its icode.
bool icodeMayBeReused(const PageFiles &files);

// Forgets the units loaded so far: the next load starts from nothing.
void dropUnits(RequestContext &ctx);

// Installs the library from its icode when that is current; false when the
// library must be compiled first.
bool installCurrentLibrary(RequestContext &ctx, const PageFiles &files);

// Compiles a page source on the units installed; null when it cannot be
// opened or has messages (they stay in the list). With `text` the source's
// bytes are those (an editor's unsaved text), not the file's.
CodeUnit *compileSource(RequestContext &ctx, const std::string &source,
                        std::optional<std::string_view> text = std::nullopt);

// The page compiled in this request on its library (loaded from its icode
// when current, else compiled too), and installed: the base that dynamic
// include files are preprocessed on. Nothing is written. A page or library
// that cannot be opened or has errors ends the request.
CodeUnit &compileIncludeBase(RequestContext &ctx, const std::string &filePath);

// Parses a page source for the development pages, on the library when its
// icode is current, with or without source marks. The tree is complete also
// when the page has errors (their messages are in the list); null when the
// source cannot be opened.
enum class SourceMarks { Off, On };
Node *parsePageSource(RequestContext &ctx, const std::string &source, SourceMarks marks,
                      std::optional<std::string_view> text = std::nullopt);
