// Content types of static files by extension.
#pragma once

#include <string_view>

// The media type for an extension with its dot (".html"), compared without
// regard to case; empty when none is known.
std::string_view contentTypeFor(std::string_view extension);
