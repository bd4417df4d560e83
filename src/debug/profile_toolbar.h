// The panel a debug client's HTML answer gets when its request is
// profiled: the request's time, statements, calls and memory, the
// statements listed once it is opened, and a link to the whole profile.
#pragma once

#include <string>
#include <string_view>

struct Profile;

// Self-contained HTML (inline style, no script from anywhere), every text
// of the profile escaped; `link` leads to the profile's page.
std::string profilePanel(const Profile &p, std::string_view link);
