// Form input as a client may send it: the first line is the Content-Type
// value, the second the Cookie header, the rest the POST body. Decoding must
// end with the form tuple or a request abort, and never read outside the
// received bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/abort.h"
#include "core/context.h"
#include "server/context_setup.h"
#include "server/form_input.h"
#include "server/request_head.h"

namespace {

// A header value cannot hold a line break; drop those bytes.
std::string headerValue(std::string_view &rest) {
  std::size_t end = rest.find('\n');
  std::string value(rest.substr(0, end));
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  std::erase(value, '\r');
  std::erase(value, '\0');
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200000) return 0;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  std::string contentType = headerValue(rest);
  std::string cookie = headerValue(rest);
  std::string head = "POST /f.kvx HTTP/1.0\r\nContent-Type: " + contentType + "\r\nCookie: " + cookie +
                     "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n";
  head.append(rest);
  auto ctx = createContext();
  try {
    if (parseRequestHead(*ctx, head.data(), head.size())) decodeFormInput(*ctx);
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
  return 0;
}
