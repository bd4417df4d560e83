#include "server/connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/body.h"
#include "server/request_head.h"

namespace {

// Three states of the recogniser: the head ends at LF CR LF.
bool headEnds(const char *bytes, size_t length, int &state) {
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    if (c == '\n' && state == 0) state = 1;
    else if (c == '\r' && state == 1) state = 2;
    else if (c == '\n' && state == 2) return true;
    else state = 0;
  }
  return false;
}

// The head is complete: find out how much body a POST or PUT still needs. A
// head the request handler will refuse runs at once without its body, as do
// other methods, which never read one.
Collected startBody(Connection &c, const BodyRules &rules) {
  c.head[c.held] = '\0';
  std::optional<HeadSummary> summary = summarizeHead(c.head.get(), c.held);
  c.stage = Stage::Ready;
  if (!summary) return Collected::Ready;
  c.method = summary->line.method;
  c.urlPath = summary->line.urlPath;
  if (c.method != "POST" && c.method != "PUT") return Collected::Ready;
  if (rules.readsBody && !rules.readsBody(c)) return Collected::Ready;
  long long arrived = static_cast<long long>(c.held - summary->bodyStart);
  c.bodyMissing = std::max(0LL, announcedBodyLength(summary->contentLength) - arrived);
  if (c.bodyMissing == 0 || !c.body.prepare(c.bodyMissing, rules.memoryLimit, rules.spillDirectory))
    return Collected::Ready;
  c.stage = Stage::Body;
  c.windowStart = Connection::Clock::now();
  return Collected::More;
}

// Counts the body's bytes towards its rate: each full measure starts the
// next window.
void countForRate(Connection &c, size_t taken, size_t rateBytes) {
  c.windowBytes += taken;
  if (c.windowBytes < rateBytes) return;
  c.windowStart = Connection::Clock::now();
  c.windowBytes = 0;
}

} // namespace

std::string dottedAddress(const Connection &c) {
  char dotted[INET_ADDRSTRLEN] = "";
  if (c.address.sin_family == AF_INET) inet_ntop(AF_INET, &c.address.sin_addr, dotted, sizeof dotted);
  return dotted;
}

Collected collectBytes(Connection &c, const char *bytes, size_t length, const BodyRules &rules) {
  if (c.stage == Stage::Head) {
    size_t taken = std::min(length, kHeadBufferSize - c.held);
    std::memcpy(c.head.get() + c.held, bytes, taken);
    bool ended = headEnds(c.head.get() + c.held, taken, c.headState);
    c.held += taken;
    bytes += taken;
    length -= taken;
    if (!ended) return c.held == kHeadBufferSize ? Collected::HeadTooLong : Collected::More;
    if (startBody(c, rules) == Collected::Ready) return Collected::Ready;
  }
  if (c.stage == Stage::Body) {
    // Bytes past the announced length are dropped, as the request never
    // reads them.
    size_t taken = static_cast<size_t>(std::min(static_cast<long long>(length), c.bodyMissing));
    c.bodyMissing -= static_cast<long long>(taken);
    countForRate(c, taken, rules.rateBytes);
    if (!c.body.append(bytes, taken) || c.bodyMissing == 0) c.stage = Stage::Ready;
  }
  return c.stage == Stage::Ready ? Collected::Ready : Collected::More;
}

bool headComplete(const Connection &c) { return c.stage != Stage::Head; }
