#include "core/fixed_answers.h"

#include <string>

#include "core/abort.h"
#include "core/context.h"
#include "core/environment.h"

namespace {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '&': out += "&amp;"; break;
    case '"': out += "&quot;"; break;
    default: out += c;
    }
  }
  return out;
}

int fixedAnswer(RequestContext &ctx, int status, const char *statusLine, const std::string &body) {
  OutputSink saved = saveSink(ctx);
  toClient(ctx, true);
  sinkPutString(ctx, statusLine);
  sinkPutString(ctx, "Server: korvex\r\n");
  writeCacheLine(ctx);
  sinkPutString(ctx, "Content-Type: text/html\r\nConnection: close\r\n\r\n");
  sinkWrite(ctx, body);
  flushClient(ctx);
  restoreSink(ctx, saved);
  return status;
}

} // namespace

int answerBadRequest(RequestContext &ctx) {
  return fixedAnswer(ctx, 400, "HTTP/1.0 400 Bad Request\r\n",
                     "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1></BODY></HTML>");
}

int answerForbidden(RequestContext &ctx, std::string_view reason) {
  writeErrorLog(ctx, reason);
  return fixedAnswer(ctx, 403, "HTTP/1.0 403 Forbidden\r\n",
                     "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>Forbidden</H1>You don't have "
                     "permission to access " +
                         escapeHtml(localUrl(ctx)) + " on this server.</BODY><P>Reason: " + std::string(reason) +
                         "</HTML>");
}

int answerNotFound(RequestContext &ctx) {
  return fixedAnswer(ctx, 404, "HTTP/1.0 404 Not Found\r\n",
                     "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>Not Found</H1>The requested URL " +
                         escapeHtml(localUrl(ctx)) + " was not found on this server.</BODY></HTML>");
}

int answerTooLarge(RequestContext &ctx) {
  return fixedAnswer(ctx, 413, "HTTP/1.0 413 Request Entity Too Large\r\n",
                     "<HTML><HEAD><TITLE>413 Request Entity Too Large</TITLE></HEAD><BODY><H1>Request Entity Too "
                     "Large</H1></BODY></HTML>");
}

int answerUnavailable(RequestContext &ctx, std::string_view reason) {
  writeErrorLog(ctx, reason);
  return fixedAnswer(ctx, 503, "HTTP/1.0 503 Service Temporarily Unavailable\r\n",
                     "<HTML><HEAD><TITLE>503 Service Temporarily Unavailable</TITLE></HEAD><BODY><H1>Service "
                     "Unavailable</H1>The server is temporarily unable to service your request.<P>Reason: " +
                         std::string(reason) + "<P>Please try again later.</BODY></HTML>");
}
