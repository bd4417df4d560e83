// The server's own development pages: the source display ($debug=pp), the
// page prepared for an HTML editor ($debug=wy, and every request of the
// FrontPage editor), the preprocessing of include files ($debug=inc), the
// debug window's error file ($debug=em), the component editor's pages, and
// the page a developer gets when a page has syntax errors.
#pragma once

#include <string>
#include <string_view>

struct RequestContext;

// The development fields of the request's form input, read once at its
// start (the identifiers they are read by are renumbered when a page is
// compiled). Pool strings; null when absent or not a String.
struct DevelopmentFields {
  const char *debug;   // $debug
  const char *file;    // $file
  const char *line;    // $line
  const char *column;  // $column
  const char *marker;  // $marker
  const char *id;      // $id
  const char *format;  // $format
  const char *t;       // t: a component editor page
  bool positionData;   // $ppdebug is present
};

// What a visitor sees of a page with syntax errors.
constexpr char kOfflinePage[] = "<h2> Sorry, this page is temporarly offline. </h2>\n";

constexpr char kNoViewPermission[] =
    "<h2> Sorry, you do not have permission to view the source code of  this page.</h2>\n";
constexpr char kNoEditPermission[] = "<h2> Sorry, you do not have permission to  edit this page.</h2>\n";

// Whether a page path leads to the component editor (which lives in
// `compeditdir`, whether or not the path names a file).
bool namesComponentEditor(std::string_view pagePath);

// Offered every page request before anything else. The status of the
// answer when the request has been answered; 0 when the driver runs
// `pagePath`, which a component editor request may have rewritten (with the
// configuration it runs under).
int handleDevelopmentRequest(RequestContext &ctx, std::string &pagePath);

// The page has syntax errors (its messages are in the list): developers get
// every message and every file concerned, coloured, with the messages at
// their places; everybody else the offline page. Ends the request.
[[noreturn]] void showSyntaxErrors(RequestContext &ctx, const std::string &pagePath);

// The head of the development pages, with the component editor's script
// when the component level is above 0, and the opening body tag.
void writeSourceHead(RequestContext &ctx, const std::string &title);

// The development fields; empty ones before handleDevelopmentRequest.
const DevelopmentFields &developmentFields(RequestContext &ctx);
