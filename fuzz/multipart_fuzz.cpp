// Multipart form input as a client may send it: the first line is the
// boundary, the second a byte that says how much of the body came with the
// head (the rest comes from the listener's collected body), the rest the
// body. Decoding must end with the form tuple or a request abort, and never
// read outside the received bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/abort.h"
#include "core/collected_body.h"
#include "core/context.h"
#include "core/system_paths.h"
#include "server/context_setup.h"
#include "server/form_input.h"
#include "server/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200000) return 0;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  size_t lineEnd = rest.find('\n');
  if (lineEnd == std::string_view::npos || lineEnd + 1 >= rest.size()) return 0;
  std::string boundary(rest.substr(0, lineEnd));
  std::erase(boundary, '\r');
  std::erase(boundary, '\0');
  size_t withHead = static_cast<unsigned char>(rest[lineEnd + 1]) * 64;
  rest.remove_prefix(lineEnd + 2);
  withHead = std::min(withHead, rest.size());

  std::string head = "POST /f.kvx HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n";
  head.append(rest.substr(0, withHead));
  CollectedBody collected;
  collected.prepare(static_cast<long long>(rest.size() - withHead), 1 << 20, systemTempDirectory());
  collected.append(rest.data() + withHead, rest.size() - withHead);
  auto ctx = createContext();
  try {
    if (parseRequestHead(*ctx, head.data(), head.size())) {
      ctx->env->collectedBody = &collected;
      decodeFormInput(*ctx);
    }
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
  return 0;
}
