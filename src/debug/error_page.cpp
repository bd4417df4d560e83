#include "debug/error_page.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "config/configuration.h"
#include "debug/abort.h"
#include "debug/message_frame.h"
#include "frontend/messages.h"
#include "interp/escape.h"
#include "server/context.h"

namespace {

constexpr char kDebugUrlPrefix[] = "/korvex2.0/debug/";

// The message with its position, as the message list writes one.
void writeMessage(RequestContext &ctx, const ErrorReport &report) {
  sinkPutString(ctx, "<pre>");
  if (report.pos.file) sinkPrintf(ctx, "In File %s: \n", sourceFileName(ctx, report.pos.file));
  if (hasPosition(report.pos)) sinkPrintf(ctx, "at Line:%i Col:%i : ", report.pos.line, report.pos.column);
  sinkPutString(ctx, report.text);
  sinkPutString(ctx, report.info);
  sinkPutString(ctx, "\n</pre>\n");
}

std::optional<std::string> admin(const RequestContext &ctx) {
  const Configuration *config = ctx.env->configuration;
  std::optional<std::string_view> address = config ? config->admin() : std::nullopt;
  if (!address || address->empty()) return std::nullopt;
  return std::string(*address);
}

bool isRealFile(const RequestContext &ctx, std::uint16_t file) {
  const SourceFile *source = sourceFile(ctx, file);
  return source && source->kind == SourceKind::File;
}

} // namespace

ErrorReport makeErrorReport(RequestContext &ctx, const char *text, Position pos, const char *info) {
  ErrorReport report{text ? text : "", pos, info ? info : "", {}, {}, {}};
  time_t now = time(nullptr);
  localtime_r(&now, &report.when);
  const Configuration *config = ctx.env->configuration;
  std::optional<std::string_view> dir = config ? config->text(Option::Debugdir) : std::nullopt;
  if (!dir || dir->empty()) return report;
  char name[64];
  const struct tm &t = report.when;
  std::snprintf(name, sizeof name, "korvexerr%04i.%02i.%02i.%02i.%02i.%02i.kvx", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  report.debugFile = std::string(*dir) + (dir->back() == '/' ? "" : "/") + name;
  report.debugUrl = std::string(kDebugUrlPrefix) + name;
  return report;
}

void sourceLink(RequestContext &ctx, Position pos, const char *linkText) {
  if (!isRealFile(ctx, pos.file)) {
    sinkPrintf(ctx, "%i,%i", pos.line, pos.column);
    return;
  }
  std::string url(localUrl(ctx));
  sinkPrintf(ctx, "<a href=\"%s?$debug=pp&$file=", url.c_str());
  writeUrl(ctx, sourceFileName(ctx, pos.file), UrlMode::Query);
  sinkPrintf(ctx, "&$line=%i&$column=%i#here\" target=\"korvexsource\">", pos.line, pos.column);
  if (linkText) sinkPutString(ctx, linkText);
  else sinkPrintf(ctx, "%s:%i,%i", sourceFileName(ctx, pos.file), pos.line, pos.column);
  sinkPutString(ctx, "</a>");
}

void writeDetailedPage(RequestContext &ctx, const ErrorReport &report) {
  messageFrameBegin(ctx);
  printMessages(ctx);
  writeMessage(ctx, report);
  if (!report.debugUrl.empty())
    sinkPrintf(ctx, "<p><a href=\"%s\" target=korvexdebug>Show Details</a> ", report.debugUrl.c_str());
  sourceLink(ctx, report.pos, "Show Source");
  messageFrameEnd(ctx);
}

void writeTransientText(RequestContext &ctx, const char *persists) {
  sinkPutString(ctx, "<h2> Sorry, a transient error occurred while processing this page. ");
  if (std::optional<std::string> address = admin(ctx)) {
    sinkPutString(ctx, persists);
    sinkPrintf(ctx, "to <a href=\"mailto:%s\"> %s </a>.\n ", address->c_str(), address->c_str());
  }
  sinkPutString(ctx, "</h2>\n");
}

void writeTransientPage(RequestContext &ctx, const ErrorReport &) {
  messageFrameBegin(ctx);
  writeTransientText(ctx, "If the problem persists, please report it ");
  messageFrameEnd(ctx);
}

void writeDebugFile(RequestContext &ctx, const ErrorReport &report) {
  if (report.debugFile.empty()) return;
  FILE *file = std::fopen(report.debugFile.c_str(), "w");
  if (!file) {
    std::string line = std::string("korvex could not write debug file (") + std::strerror(errno) + ") :";
    if (report.debugUrl.size() < 1000) line += report.debugUrl;
    writeErrorLog(ctx, line);
    return;
  }
  OutputSink saved = saveSink(ctx);
  useFileSink(ctx, file);
  std::string url(localUrl(ctx));
  const Environment &env = *ctx.env;
  const struct tm &t = report.when;
  sinkPrintf(ctx, "<HTML> <head> <title> korvex Error Message - %s </title> </head> \n", url.c_str());
  sinkPutString(ctx, "<include errlib.kvx>\n");
  sinkPutString(ctx, "<body bgcolor=#ffffff>\n");
  sinkPutString(ctx, "<h1> Korvex Error Message </h1>\n");
  printMessages(ctx);
  writeMessage(ctx, report);
  sinkPrintf(ctx, "<p>on %04i-%02i-%02i at %02i:%02i:%02i", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
  if (!env.clientAddress.empty()) sinkPrintf(ctx, " from %s", env.clientAddress.c_str());
  if (!env.remoteUser.empty()) sinkPrintf(ctx, " as user %s", env.remoteUser.c_str());
  if (env.userAgent) sinkPrintf(ctx, " using agent '%s'", std::string(*env.userAgent).c_str());
  sinkPrintf(ctx, "<br>called url: <a href=\"%s\"> %s </a><p>\n", url.c_str(), url.c_str());
  sinkPutString(ctx, "<itemtwopass>\n");
  sinkPutString(ctx, "</itemtwopass>\n");
  sinkPutString(ctx, "</BODY></HTML>\n");
  restoreSink(ctx, saved);
  std::fclose(file);

  std::string current = report.debugFile.substr(0, report.debugFile.rfind('/') + 1) + "currenterror.kvx";
  if (FILE *redirect = std::fopen(current.c_str(), "w")) {
    std::fprintf(redirect, "<HTML> <head> <title> korvex Error Message - %s </title> </head> \n", url.c_str());
    std::fputs("<include errlib.kvx>\n</HEAD><BODY>\n", redirect);
    std::fprintf(redirect, "<errorredirect \"%s\">\n", report.debugUrl.c_str());
    std::fputs("</BODY>\n", redirect);
    std::fclose(redirect);
  }
}
