// A web server's bytes on one FastCGI connection, arriving in pieces: the
// assembler must keep to its caps and answer only with whole records,
// whatever the bytes hold and wherever they are cut. The first byte chooses
// the pieces: 0 gives the rest in one, any other value seeds their sizes
// (1 to 256 bytes).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/fastcgi_records.h"

using namespace fcgi;

namespace {

constexpr size_t kBodyLimit = 512;

void check(bool holds) {
  if (!holds) std::abort();
}

void checkRequest(const Request &r) {
  check(r.params.size() <= kMaxParamCount);
  for (const Param &p : r.params) check(p.name.size() <= kMaxParamNameLength && p.value.size() <= kMaxParamValueLength);
  auto kept = static_cast<std::uint64_t>(r.body->size());
  check(kept <= kBodyLimit && kept <= r.bodyLength && r.bodyFailure.empty());
  check(r.bodyOverflow == (r.bodyLength > kept));
}

void checkReplies(const std::string &replies) {
  RecordDecoder decoder;
  std::string_view input = replies;
  Record record;
  while (!input.empty()) check(decoder.next(input, record) == Decoded::Record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 300000) return 0;
  std::uint32_t seed = data[0];
  std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  RequestAssembler assembler({"1", "1", "0"}, BodyLimits{kBodyLimit, kBodyLimit, "/tmp"});
  while (!bytes.empty()) {
    size_t piece = bytes.size();
    if (seed != 0) {
      seed = seed * 1103515245 + 12345;
      piece = std::min<size_t>(piece, (seed >> 16) % 256 + 1);
    }
    Progress progress = assembler.take(bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    checkReplies(assembler.takeReplies());
    if (progress == Progress::Failed) {
      check(assembler.error().has_value());
      return 0;
    }
    if (progress == Progress::RequestReady) {
      checkRequest(assembler.request());
      assembler.finishRequest();
    }
  }
  assembler.close();
  return 0;
}
