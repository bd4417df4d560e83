// A request as the listener collects it from read-ready events: the first
// byte sets the size of the pieces the rest arrives in. Collected in pieces
// or in one go, the same request must result (the head buffer may hold more
// or less of the body); the listener's view of the head (where the body
// starts) must agree with the request handler's; and the body reader must
// give back exactly the announced bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/abort.h"
#include "core/body.h"
#include "core/context.h"
#include "core/system_paths.h"
#include "server/connection.h"
#include "server/context_setup.h"
#include "server/request_head.h"

namespace {

void check(bool holds, const char *what) {
  if (holds) return;
  std::fprintf(stderr, "collected head: %s\n", what);
  std::abort();
}

Collected collectInPieces(Connection &c, std::string_view stream, size_t piece, const BodyRules &rules) {
  Collected last = Collected::More;
  for (size_t at = 0; at < stream.size() && last == Collected::More; at += piece)
    last = collectBytes(c, stream.data() + at, std::min(piece, stream.size() - at), rules);
  return last;
}

// Reads the body back through the request's body reader.
void checkBody(Connection &c, std::string_view stream) {
  auto ctx = createContext();
  Environment &env = *ctx->env;
  std::optional<HeadSummary> summary = summarizeHead(c.head.get(), c.held);
  bool parsed = parseRequestHead(*ctx, c.head.get(), c.held);
  check(parsed == summary.has_value(), "the listener and the handler disagree on the head");
  if (parsed) {
    check(env.bodyPosition == c.head.get() + summary->bodyStart, "the body starts elsewhere");
    bool readsBody = env.method == "POST" || env.method == "PUT";
    if (readsBody && env.contentLength && c.body.failure().empty()) {
      env.collectedBody = &c.body;
      std::string body;
      char buffer[4096];
      while (size_t n = readBody(*ctx, buffer, sizeof buffer)) body.append(buffer, n);
      auto announced = static_cast<size_t>(std::min<long long>(announcedBodyLength(env.contentLength),
                                                               static_cast<long long>(stream.size())));
      check(body == stream.substr(summary->bodyStart, announced), "the body read back differs");
    }
  }
  destroyContext(std::move(ctx));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 40000) return 0;
  size_t piece = data[0] % 64 + 1;
  std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);
  // Every body is read, and with a small memory limit larger ones take the
  // spill file.
  BodyRules rules{{}, 1024, 1024, systemTempDirectory()};
  Connection whole, pieces;
  Collected inOneGo = stream.empty() ? Collected::More : collectBytes(whole, stream.data(), stream.size(), rules);
  Collected inPieces = collectInPieces(pieces, stream, piece, rules);
  if (inOneGo != inPieces) {
    // A query string ends at the first " HTTP/" after it, which may lie past
    // the blank line, among the body bytes that came with the head: then
    // what the head says depends on how the bytes arrived, as it always did.
    // Nothing else may make a difference.
    check(headComplete(whole) && headComplete(pieces), "in pieces the head ends elsewhere");
    std::optional<HeadSummary> a = summarizeHead(whole.head.get(), whole.held);
    std::optional<HeadSummary> b = summarizeHead(pieces.head.get(), pieces.held);
    bool same = a.has_value() == b.has_value() &&
                (!a || (a->bodyStart == b->bodyStart && a->contentLength == b->contentLength));
    check(!same, "in pieces the same head collects differently");
  }
  for (const Connection *c : {&whole, &pieces})
    check(c->held <= kHeadBufferSize && std::memcmp(c->head.get(), stream.data(), c->held) == 0,
          "the head buffer does not hold the start of the stream");
  if (inOneGo == Collected::Ready) checkBody(whole, stream);
  if (inPieces == Collected::Ready) checkBody(pieces, stream);
  return 0;
}
