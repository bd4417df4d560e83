// The request context: its records exist together and go together, also when
// the request ends early.
#include <gtest/gtest.h>

#include "builtins/registry.h"
#include "core/abort.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/idents.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "core/value.h"
#include "server/context_setup.h"

namespace {

TEST(Context, CreatesEveryRecordWithThePredefinedIdentifiers) {
  std::unique_ptr<RequestContext> ctx = createContext();
  ASSERT_NE(ctx->pool, nullptr);
  ASSERT_NE(ctx->env, nullptr);
  ASSERT_NE(ctx->idents, nullptr);
  ASSERT_NE(ctx->errors, nullptr);
  ASSERT_NE(ctx->sources, nullptr);
  ASSERT_NE(ctx->values, nullptr);
  EXPECT_EQ(ctx->owner, 0);
  EXPECT_GT(ctx->pool->budget, kNoLimit - 65536); // no limit yet; only the arrays were charged
  EXPECT_TRUE(ctx->errors->noErrorSoFar);
  EXPECT_EQ(ctx->errors->debuggingAllowed, DebugAnswer::NotComputed);
  // the predefined names, then the built-ins
  EXPECT_EQ(ctx->idents->count, static_cast<std::size_t>(idPredefinedEnd - 1) + builtinCount(*ctx));
  EXPECT_GT(builtinCount(*ctx), 0u);
  EXPECT_STREQ(identText(*ctx, idSrvKorvexVersionString), "SrvKorvexVersionString");
  destroyContext(std::move(ctx));
}

void requestThatRunsOutOfMemory() {
  std::unique_ptr<RequestContext> ctx = createContext();
  setPoolLimit(*ctx, 100000);
  for (;;) {
    Value v;
    newTupleValue(*ctx, v, 1000);
  }
}

TEST(Context, AnAbortedRequestReleasesEverythingOnTheWayOut) {
  // The leak checker of the sanitizer build sees anything left behind.
  EXPECT_THROW(requestThatRunsOutOfMemory(), RequestAborted);
}

} // namespace
