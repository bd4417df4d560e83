// UTF-8 as the Unicode standard defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

constexpr std::size_t kValidUtf8 = std::string_view::npos;

// The byte offset of the first byte that does not begin a well-formed
// sequence; kValidUtf8 when the whole text is UTF-8.
std::size_t invalidUtf8Offset(std::string_view text);
// The length of the well-formed sequence at `at` (1 to 4), 0 when there is
// none there.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);
