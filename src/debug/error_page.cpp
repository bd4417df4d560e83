#include "debug/error_page.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/replacement_file.h"
#include "debug/debug_files.h"
#include "debug/errlib.h"
#include "debug/message_frame.h"
#include "debug/state_dump.h"

namespace {

constexpr char kDebugUrlPrefix[] = "/korvex2.0/debug/";
constexpr char kDatabaseLockedText[] =
    "<h2> Part of the database is currently locked. This means currently somebody else is working with the same "
    "data you want to use. Please wait for a short time and then press RELOAD </h2> ";

// The message with its position, as the message list writes one. The text
// is the server's own HTML; the info names what the page or the request
// gave (an include name, a variable, a field of the form input) and is
// escaped.
void writeMessage(RequestContext &ctx, const ErrorReport &report) {
  sinkPutString(ctx, "<pre>");
  if (report.pos.file) writeFileLine(ctx, "In File ", report.pos.file, ": \n");
  if (hasPosition(report.pos)) sinkPrintf(ctx, "at Line:%i Col:%i : ", report.pos.line, report.pos.column);
  sinkPutString(ctx, report.text);
  writeHtml(ctx, report.info, Escaping::On);
  sinkPutString(ctx, "\n</pre>\n");
}

// The database's part of an error page: its message, where it was
// connected to, where the error happened and the statement.
void writeDatabaseMessage(RequestContext &ctx, const ErrorReport &report) {
  sinkPutString(ctx, "<h1> Error Accessing the database </h1> \n");
  if (report.db.message) {
    // Database messages quote the statement, and with it what visitors typed.
    writeHtml(ctx, report.db.message, Escaping::On);
    sinkPutString(ctx, "<p>\n");
  }
  const Configuration *config = ctx.env->configuration;
  std::optional<std::string_view> source = config ? config->text(Option::Datasource) : std::nullopt;
  std::optional<std::string_view> user = config ? config->text(Option::User) : std::nullopt;
  std::string sourceText(source && !source->empty() ? *source : "localhost");
  std::string userText(!user ? "" : user->empty() ? "no user given" : *user);
  sinkPrintf(ctx, "datasource:          `%s' <br>\nuser:          `%s' <br>\n<p>\n", sourceText.c_str(),
             userText.c_str());
  if (report.pos.file) writeFileLine(ctx, "<p>File ", report.pos.file, " <br>");
  if (report.pos.line) sinkPrintf(ctx, "Line: %i Column: %i<br>\n", report.pos.line, report.pos.column);
  if (report.info && *report.info) {
    sinkPutString(ctx, "Statement:");
    writeHtml(ctx, report.info, Escaping::On);
  }
  sinkPutString(ctx, "<p>\n");
  sinkPutString(ctx, "</HTML>\n");
}

// The message itself: the database's for database errors.
void writeErrorMessage(RequestContext &ctx, const ErrorReport &report) {
  if (report.database) writeDatabaseMessage(ctx, report);
  else writeMessage(ctx, report);
}

std::optional<std::string> admin(const RequestContext &ctx) {
  const Configuration *config = ctx.env->configuration;
  std::optional<std::string_view> address = config ? config->admin() : std::nullopt;
  // An address set to an empty string counts as none, so callers have one case to test.
  if (!address || address->empty()) return std::nullopt;
  return std::string(*address);
}

bool isRealFile(const RequestContext &ctx, std::uint16_t file) {
  // A position may lack a source or belong to one that is not a file; the source display could not
  // open either by name.
  const SourceFile *source = sourceFile(ctx, file);
  return source && source->kind == SourceKind::File;
}

} // namespace

ErrorReport makeErrorReport(RequestContext &ctx, const char *text, Position pos, const char *info) {
  // Null text and info become "", which the comparison below and the handler's `*report.text`
  // need. The pointers are kept, not copied, so the strings must outlive the report.
  ErrorReport report{text ? text : "", pos, info ? info : "", {}, {}, {}, false, {nullptr, false}};
  time_t now = time(nullptr);
  localtime_r(&now, &report.when);
  // Compares the characters, not the pointer, so the same text from another place also counts as a
  // database error.
  report.database = std::strcmp(report.text, kDatabaseErrorText) == 0;
  if (report.database) report.db = databaseReport(ctx);
  const Configuration *config = ctx.env->configuration;
  std::optional<std::string_view> dir = config ? config->text(Option::Debugdir) : std::nullopt;
  // Leaves debugFile and debugUrl empty together; the writers test them to skip the file and its
  // link.
  if (!dir || dir->empty()) return report;
  char name[64];
  const struct tm &t = report.when;
  // An error on 5 March 2024 at 14:07:09 gives korvexerr2024.03.05.14.07.09.kvx; the zero padding
  // makes names sort by time.
  std::snprintf(name, sizeof name, "korvexerr%04i.%02i.%02i.%02i.%02i.%02i.kvx", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // With `debugdir` /tmp/dbg the path is /tmp/dbg/korvexerr…kvx. There is always a slash before
  // the name: writeDebugFile and writeCurrentError cut at the last one to get the directory back.
  report.debugFile = std::string(*dir) + (dir->back() == '/' ? "" : "/") + name;
  // The URL has a fixed prefix and does not follow `debugdir`, so the link works only where the
  // server maps that prefix to the directory.
  report.debugUrl = std::string(kDebugUrlPrefix) + name;
  return report;
}

void sourceLink(RequestContext &ctx, Position pos, const char *linkText) {
  if (!isRealFile(ctx, pos.file)) {
    sinkPrintf(ctx, "%i,%i", pos.line, pos.column);
    return;
  }
  std::string_view url = localUrl(ctx);
  sinkPutString(ctx, "<a href=\"");
  // The page's own URL goes into an attribute and is escaped for HTML; the file name after it is a
  // query value and is escaped for URLs.
  writeHtml(ctx, url.data(), Escaping::On, url.size());
  sinkPutString(ctx, "?$debug=pp&$file=");
  writeUrl(ctx, sourceFileName(ctx, pos.file), UrlMode::Query);
  sinkPrintf(ctx, "&$line=%i&$column=%i#here\" target=\"korvexsource\">", pos.line, pos.column);
  // `linkText` is written as it stands, so callers pass ready markup; null shows the file and
  // position instead, as in a.kvx:12,5.
  if (linkText) {
    sinkPutString(ctx, linkText);
  } else {
    writeHtml(ctx, sourceFileName(ctx, pos.file), Escaping::On);
    sinkPrintf(ctx, ":%i,%i", pos.line, pos.column);
  }
  sinkPutString(ctx, "</a>");
}

void writeDetailedPage(RequestContext &ctx, const ErrorReport &report) {
  messageFrameBegin(ctx);
  printMessages(ctx);
  writeErrorMessage(ctx, report);
  // Without a debug file there is nothing to open, so just the source link is left.
  if (!report.debugUrl.empty())
    sinkPrintf(ctx, "<p><a href=\"%s\" target=korvexdebug>Show Details</a> ", report.debugUrl.c_str());
  sourceLink(ctx, report.pos, "Show Source");
  messageFrameEnd(ctx);
}

void writeTransientText(RequestContext &ctx, const char *persists) {
  sinkPutString(ctx, "<h2> Sorry, a transient error occurred while processing this page. ");
  // `persists` is written only when there is an address, because the sentence goes on with "to"
  // and the mail link; it has to end in a blank.
  if (std::optional<std::string> address = admin(ctx)) {
    sinkPutString(ctx, persists);
    sinkPrintf(ctx, "to <a href=\"mailto:%s\"> %s </a>.\n ", address->c_str(), address->c_str());
  }
  sinkPutString(ctx, "</h2>\n");
}

// Tells a visitor the kind of failure but not the message, position or statement. A locked
// database gets its own text, since waiting and reloading can help there.
void writeTransientPage(RequestContext &ctx, const ErrorReport &report) {
  messageFrameBegin(ctx);
  if (!report.database) {
    writeTransientText(ctx, "If the problem persists, please report it ");
  } else if (report.db.locked) {
    sinkPutString(ctx, kDatabaseLockedText);
    sinkPutString(ctx, "</h2>\n");
  } else {
    sinkPutString(ctx, "<h2> Sorry an error occurred while accessing the database  </h2> ");
    if (std::optional<std::string> address = admin(ctx)) {
      sinkPutString(ctx, "If the problem persists, you can contact  ");
      sinkPrintf(ctx, "<a href=\"mailto:%s\"> %s </a> for more information.\n ", address->c_str(), address->c_str());
    }
    sinkPutString(ctx, "</h2>\n");
  }
  messageFrameEnd(ctx);
}

namespace {

// The debug file is a page the server runs when a developer opens it: what
// a visitor sent must not become code in it.
void writeDebugContents(RequestContext &ctx, const ErrorReport &report) {
  std::string_view url = localUrl(ctx);
  auto writeUrlText = [&] { writeHtml(ctx, url.data(), Escaping::On, url.size()); };
  const Environment &env = *ctx.env;
  const struct tm &t = report.when;
  sinkPutString(ctx, "<HTML> <head> <title> korvex Error Message - ");
  writeUrlText();
  sinkPutString(ctx, " </title> </head> \n");
  // The library must come before the dump, whose sections use its tags; installPageLibrary puts it
  // in the same directory.
  sinkPutString(ctx, "<include errlib.kvx>\n");
  sinkPutString(ctx, "<body bgcolor=#ffffff>\n");
  sinkPutString(ctx, "<h1> Korvex Error Message </h1>\n");
  printMessages(ctx);
  // The same functions as for the detailed page; here their output lands in the file, as
  // writeDebugFile has switched the sink.
  writeErrorMessage(ctx, report);
  sinkPrintf(ctx, "<p>on %04i-%02i-%02i at %02i:%02i:%02i", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
  if (!env.clientAddress.empty()) sinkPrintf(ctx, " from %s", env.clientAddress.c_str());
  if (!env.remoteUser.empty()) sinkPrintf(ctx, " as user %s", env.remoteUser.c_str());
  if (env.userAgent) {
    sinkPutString(ctx, " using agent '");
    writeHtml(ctx, env.userAgent->data(), Escaping::On, env.userAgent->size());
    sinkPutChar(ctx, '\'');
  }
  sinkPutString(ctx, "<br>called url: <a href=\"");
  writeUrlText();
  sinkPutString(ctx, "\"> ");
  writeUrlText();
  sinkPutString(ctx, " </a><p>\n");
  sinkPutString(ctx, "<itemtwopass>\n");
  dumpState(ctx, report.pos);
  sinkPutString(ctx, "</itemtwopass>\n");
  sinkPutString(ctx, "</BODY></HTML>\n");
}

void writeCurrentError(RequestContext &ctx, const ErrorReport &report) {
  // The name is fixed, so each successful write makes it lead to the newest debug file. A failure
  // to open it is passed over silently: the debug file itself exists by then.
  ReplacementFile redirect(report.debugFile.substr(0, report.debugFile.rfind('/') + 1) + "currenterror.kvx");
  if (!redirect) return;
  std::string url(localUrl(ctx));
  std::fprintf(redirect.get(), "<HTML> <head> <title> korvex Error Message - %s </title> </head> \n", url.c_str());
  std::fputs("<include errlib.kvx>\n</HEAD><BODY>\n", redirect.get());
  std::fprintf(redirect.get(), "<errorredirect \"%s\">\n", report.debugUrl.c_str());
  std::fputs("</BODY>\n", redirect.get());
  redirect.commit();
}

} // namespace

void writeDebugFile(RequestContext &ctx, const ErrorReport &report) {
  if (report.debugFile.empty()) return;
  std::string directory = report.debugFile.substr(0, report.debugFile.rfind('/') + 1);
  rememberDebugDirectory(directory);
  installPageLibrary(directory);
  ReplacementFile file(report.debugFile);
  if (file) {
    {
      // Also when this ends early the sink goes back before the file closes.
      struct SinkRestore {
        RequestContext &ctx;
        OutputSink saved;
        ~SinkRestore() { restoreSink(ctx, saved); }
      } restore{ctx, saveSink(ctx)};
      useFileSink(ctx, file.get());
      writeDebugContents(ctx, report);
    }
    if (file.commit()) {
      writeCurrentError(ctx, report);
      return;
    }
  }
  std::string line = std::string("korvex could not write debug file (") + std::strerror(errno) + ") :";
  if (report.debugUrl.size() < 1000) line += report.debugUrl;
  writeErrorLog(ctx, line);
}
