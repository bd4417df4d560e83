#include "server/connection.h"

#include <algorithm>
#include <cstring>

#include "core/body.h"
#include "server/request.h"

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
// head the request handler will refuse runs at once, as do other methods,
// which never read a body.
Collected startBody(Connection &c, const BodySpill &spill) {
  c.head[c.held] = '\0';
  std::optional<HeadSummary> summary = summarizeHead(c.head.get(), c.held);
  c.stage = Stage::Ready;
  if (!summary) return Collected::Ready;
  c.method = summary->line.method;
  c.urlPath = summary->line.urlPath;
  if (c.method != "POST" && c.method != "PUT") return Collected::Ready;
  long long arrived = static_cast<long long>(c.held - summary->bodyStart);
  c.bodyMissing = std::max(0LL, announcedBodyLength(summary->contentLength) - arrived);
  if (c.bodyMissing == 0 || !c.body.prepare(c.bodyMissing, spill.memoryLimit, spill.directory))
    return Collected::Ready;
  c.stage = Stage::Body;
  return Collected::More;
}

} // namespace

Collected collectBytes(Connection &c, const char *bytes, size_t length, const BodySpill &spill) {
  if (c.stage == Stage::Head) {
    size_t taken = std::min(length, kHeadBufferSize - c.held);
    std::memcpy(c.head.get() + c.held, bytes, taken);
    bool ended = headEnds(c.head.get() + c.held, taken, c.headState);
    c.held += taken;
    bytes += taken;
    length -= taken;
    if (!ended) return c.held == kHeadBufferSize ? Collected::HeadTooLong : Collected::More;
    if (startBody(c, spill) == Collected::Ready) return Collected::Ready;
  }
  if (c.stage == Stage::Body) {
    // Bytes past the announced length are dropped, as the request never
    // reads them.
    size_t taken = static_cast<size_t>(std::min(static_cast<long long>(length), c.bodyMissing));
    c.bodyMissing -= static_cast<long long>(taken);
    if (!c.body.append(bytes, taken) || c.bodyMissing == 0) c.stage = Stage::Ready;
  }
  return c.stage == Stage::Ready ? Collected::Ready : Collected::More;
}

bool headComplete(const Connection &c) { return c.stage != Stage::Head; }
