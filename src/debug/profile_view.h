// What a developer opens of a stored profile: its page, the list of stored
// profiles, and the downloads for KCachegrind and speedscope.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// A stored profile's JSON text (as described in the profile format) turned into what a developer opens.
// Each throws std::runtime_error with a clear message when the text is not such a profile.
std::string profileCallgrind(std::string_view profileJson);   // callgrind format (events: ns), for KCachegrind
std::string profileSpeedscope(std::string_view profileJson);  // speedscope file format, one evented profile
// One profile as a whole HTML page. `links` is the query that reaches another view of the same profile from this
// page, e.g. "?$debug=profile&$id=" (the id and, for exports, "&$format=callgrind" or "&$format=speedscope" are
// appended by the page itself).
std::string profilePage(std::string_view profileJson, std::string_view links);
// The list of stored profiles, newest first, each a link to its page (same `links`). A text that is not a
// profile is left out of the list, which says how many were.
std::string profileListPage(const std::vector<std::string> &profileJsons, std::string_view links);
