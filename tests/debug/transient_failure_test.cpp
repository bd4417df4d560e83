// A failure of the moment (a session kept locked too long): a 503 answer
// in place of what the page wrote while none of it has left the server,
// the text for a client that may debug, the transient page for everybody
// else, and the request's end with the text in the error log.
#include <gtest/gtest.h>

#include <string>

#include "core/abort.h"
#include "core/context.h"
#include "core/errors.h"
#include "support/request_fixture.h"

namespace {

constexpr char kTransient[] = "<h2> Sorry, a transient error occurred while processing this page. ";
constexpr char kUnavailable[] = "HTTP/1.0 503 Service Temporarily Unavailable\r\n";

TEST(TransientFailure, AnswersInPlaceOfWhatHasNotLeft) {
  struct Case {
    const char *what;
    bool headSent;
    std::size_t written; // page output before the failure
    bool developer;
    bool answered503; // else the page's head and output went before it
  } cases[] = {
      {"nothing written yet", false, 0, false, true},
      {"the head and some output wait in the buffer", true, 100, false, true},
      {"for a client that may debug", true, 100, true, true},
      {"output beyond the buffer has left", true, 20000, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RequestFixture request;
    RequestContext &ctx = request.context();
    if (c.developer) {
      setOptionFromText(request.config, Option::Debugip, "127.0.0.1");
      ctx.env->clientAddress = "127.0.0.1";
    }
    if (c.headSent) sendResponseHead(ctx);
    sinkWrite(ctx, std::string(c.written, 'x'));
    EXPECT_THROW(transientFailure(ctx, "lock: kept too long"), RequestAborted);
    std::string answer = request.clientOutput();

    EXPECT_EQ(answer.starts_with(kUnavailable), c.answered503) << answer.substr(0, 200);
    if (c.written > 0) {
      EXPECT_EQ(answer.find(std::string(c.written, 'x')) != std::string::npos, !c.answered503);
    }
    EXPECT_EQ(answer.find("<pre>lock: kept too long\n</pre>") != std::string::npos, c.developer);
    EXPECT_EQ(answer.find(kTransient) != std::string::npos, !c.developer);
    EXPECT_NE(request.errorLog().find("korvex request exited: lock: kept too long"), std::string::npos);
  }
}

} // namespace
