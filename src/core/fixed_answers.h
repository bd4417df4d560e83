// The fixed answers of refused, malformed, too large or unavailable
// requests: a short HTML page behind its status line, written to the client
// whatever sink is in force, then flushed. 403 and 503 write their reason to
// the error log.
#pragma once

#include <string_view>

struct RequestContext;

// Each returns its status code.
int answerBadRequest(RequestContext &ctx);
int answerForbidden(RequestContext &ctx, std::string_view reason);
int answerNotFound(RequestContext &ctx);
// A request body announced larger than the server takes.
int answerTooLarge(RequestContext &ctx);
int answerUnavailable(RequestContext &ctx, std::string_view reason);
