// Checking a page as the page driver would compile it, outside a request and
// without a client: for the tools that show a page's messages in a terminal
// or an editor (kvxcheck, kvx-lsp). Each page gets the configuration a
// request for it would get where there is one (loadToolConfiguration).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tool_configuration.h"
#include "core/positions.h"
#include "server/page_driver.h"

struct RequestContext;

// What a tool says once when a page has no korvex.ini anywhere.
constexpr char kDefaultsNote[] =
    "no korvex.ini beside the page, in HOME or in a directory above it: checking with the defaults";

enum class CheckSeverity { Error, Warning };

struct CheckMessage {
  std::string file;         // the source the position is in (the page or one of its includes)
  int line = 0, column = 0; // from 1; both 0 for a message without a position
  CheckSeverity severity = CheckSeverity::Error;
  std::string text;         // one line
  std::int32_t code = 0;    // a coded message's code (core/messages.h), else 0
};

enum class CheckVerdict { Clean, Messages, ConfigurationError };

struct PageCheck {
  CheckVerdict verdict = CheckVerdict::Messages;
  ConfigurationOrigin origin = ConfigurationOrigin::Home;
  std::vector<CheckMessage> messages;        // in the order the compiler gave them
  std::vector<std::string> configurationLog; // what the error log would get from the korvex.ini files
  std::string complaint;                     // ConfigurationError: the reason
  std::vector<std::string> includes;         // the files the compilation read besides the page
};

struct CheckRequest {
  std::string home;                     // the directory of the global korvex.ini
  std::string page;                     // an absolute path
  std::optional<std::string_view> text{}; // the page's bytes when not its file's
  IcodeOutput output = IcodeOutput::Discard;
};

// Compiles the page (its library first, as the driver would) and collects
// every message, a fatal one included. `inspect`, when given, runs afterwards
// on the same context with the page's configuration in force (not after a
// configuration error); a fatal error inside it ends only it.
PageCheck checkPage(const CheckRequest &request, const std::function<void(RequestContext &)> &inspect = {});

// An include is checked as its site uses it: a name it calls may be defined
// by the pages that include it before they do. Such a message about `file`
// (an include) stands when no check in `includers` (those that read the
// file) went without it; any other message always stands.
bool standsInIncluders(const CheckMessage &message, const std::vector<const PageCheck *> &includers);
bool dependsOnIncluders(const CheckMessage &message);

// The checks of `checks` that read `file` as an include.
std::vector<const PageCheck *> includersOf(const std::string &file, const std::vector<const PageCheck *> &checks);

// A directory holding this file is left out of a directory's search: its
// pages are broken on purpose (a lesson, a test). Named on its own, a page
// there is checked.
inline constexpr char kSkipMark[] = ".kvxcheck-skip";

// The pages (.kvx files) in a directory and below it, in name order; the
// directories left out for their mark go to `skipped`.
std::vector<std::string> pagesBelow(const std::string &directory, std::vector<std::string> *skipped = nullptr);

// Messages are one line each: a directory list's line breaks become "; ".
std::string oneLine(std::string_view text);

// The pieces of a check that a tool running pages shares (kvxrun).
//
// Puts in force on ctx the configuration a request for `page` would get,
// without the site's error log and debug directory; false (and the reason in
// check.complaint) when the server would refuse the page with a
// configuration error. Fills check.origin and check.configurationLog.
bool configureForTool(RequestContext &ctx, const std::string &home, const std::string &page, PageCheck &check);
// A message at `pos` (in `page` when the position names no file).
CheckMessage positionedMessage(const RequestContext &ctx, const std::string &page, Position pos,
                               CheckSeverity severity, std::string_view text, const char *info, std::int32_t code = 0);
// Moves the messages stored in ctx's list to `messages` and empties the
// list; false when there were none.
bool takeStoredMessages(RequestContext &ctx, const std::string &page, std::vector<CheckMessage> &messages);
