// A profile's call tree as a flame graph: an SVG image drawn on the server,
// the page at the bottom and each call above its caller, as wide as its
// share of the request's time. Each frame's <title> is its tooltip.
#pragma once

#include <string>

struct StoredProfile;
struct StoredFunction;

std::string flameGraphSvg(const StoredProfile &profile);
// The fill of a function's frames: a band of hues for each kind.
std::string flameColour(const StoredFunction &function);
