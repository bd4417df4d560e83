// Decoding the text of strings and HTML-style arguments in tags.
#pragma once

#include <cstddef>

// The escapes of strings in language tags, in place: \n \r \t \b \v \f, \0
// (a form feed, not NUL), \a (&), \l (<); a backslash before any other byte
// gives that byte. Returns the new length.
std::size_t decodeEscapes(char *text, std::size_t length);

// The HTML entities &amp &quot &lt &gt &apos &#x5c, each with or without a
// following ";", in place; any other & stays. Returns the new length.
std::size_t decodeEntities(char *text, std::size_t length);
