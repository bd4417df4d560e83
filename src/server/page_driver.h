// The page request driver: one request for a .kvx page. A page is never
// compiled and run in the same request: when its icode is stale the page
// (or first its library) is compiled, the icode written, and the browser
// redirected to the same URL, whose request then runs the fresh icode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct RequestContext;
struct CodeUnit;
struct Node;

// Runs the page at filePath (form input decoded); the HTTP status: 200,
// 302 or 404.
int runPageRequest(RequestContext &ctx, const std::string &filePath);

// Runs the page from its icode, as a request whose icode is current would,
// without the development pages; false, having run nothing, when the icode
// of the page or of its library is missing or stale.
bool runCurrentPage(RequestContext &ctx, const std::string &filePath);

// Compiles a page outside a request's answer, as the page driver would over
// its compile redirects: first its library when `lib` names one whose icode
// is missing or stale, then the page on it. `report` is called after each
// compilation (`compiled` false: the source cannot be opened or has
// messages), while the messages' file numbers still hold. With
// IcodeOutput::Write the compiled units go to their icode files. False when
// a source cannot be opened or has messages.
// With `pageText` the page's bytes are those, not its file's (the library is
// always read from its file).
enum class IcodeOutput { Discard, Write };
using CompileReport = std::function<void(RequestContext &ctx, const std::string &source, bool compiled)>;
bool compilePage(RequestContext &ctx, const std::string &filePath, IcodeOutput output, const CompileReport &report,
                 std::optional<std::string_view> pageText = std::nullopt);
