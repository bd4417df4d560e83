// Writing text to the page HTML-escaped or URL-encoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct RequestContext;

enum class Escaping { Off, On };
enum class UrlMode { Path, Query };

// The length that means: up to the terminating NUL.
constexpr std::size_t kUpToNul = 66666666;

// Writes `length` bytes of text (or up to its NUL) to the current sink; with
// escaping on, '"' '&' '<' '>' '^' become "&quot;" "&amp;" "&lt;" "&gt;"
// "&icirc;". With the configuration's germanchar on, control bytes (but tab
// and line feed) are dropped and the bytes above 0x7F become entities. A null
// text writes nothing.
void writeHtml(RequestContext &ctx, const char *text, Escaping escaping, std::size_t length = kUpToNul);

// The text with the characters writeHtml escapes as entities: for data that
// goes into a message text, which is HTML.
std::string htmlEscaped(std::string_view text);

// Writes a NUL-terminated text URL-encoded ("%xx", lower-case hex). Path mode
// escapes controls, bytes above 0x7E and ' "#%<>?[\]^`{|}~'; query mode writes
// a blank as '+' and keeps only letters, digits and "*-.@_".
void writeUrl(RequestContext &ctx, const char *text, UrlMode mode);
