// The source renderer's editing form: the page source given back to an HTML
// page editor, with the language code wrapped in markers the editor leaves
// alone and the scanner skips when the page is read again.
#pragma once

#include <string>

struct RequestContext;

// The marker character: the first of `markerField` when given, else by the
// client's user agent ("%" for MSIE and FrontPage, "s" for Mozilla, "c"
// otherwise).
char chooseMarker(RequestContext &ctx, const char *markerField);

// Writes the file with its code blocks marked (the message list holds the
// sorted marks of its parse). Environment calls are written as they stand
// (no editor boxes), which the scanner reads back to the same page. A file
// that cannot be read is a fatal error.
void editFile(RequestContext &ctx, const std::string &fileName, char marker);
