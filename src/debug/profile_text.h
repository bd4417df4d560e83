// The profile's numbers and names as the profile page and its flame graph
// write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The text with & < > " ' as entities, for element content and quoted
// attributes alike.
std::string profileHtml(std::string_view text);
// "850 ns", "12.3 µs", "4.56 ms", "1.234 s".
std::string durationText(std::int64_t ns);
// "512 bytes", "120.6 KiB", "3.4 MiB".
std::string byteText(std::int64_t bytes);
// "file:line", the file alone where the line is 0, "built-in" without a file.
std::string placeText(std::string_view file, std::int64_t line);
