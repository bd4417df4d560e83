// JSON text as a page or a client may hand it to json_decode: decoding must
// end with a value or a reason, never read outside the text nor run the
// stack out; a value that decoded writes a text that decodes to the same
// text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "builtins/json_text.h"
#include "core/abort.h"
#include "core/context.h"
#include "server/context_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200000) return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto ctx = createContext();
  try {
    JsonDecoding decoded = decodeJson(*ctx, text);
    if (decoded.error.empty()) {
      JsonEncoding written = encodeJson(*ctx, decoded.value);
      if (!written.error.empty()) std::abort();
      JsonDecoding again = decodeJson(*ctx, written.text);
      if (!again.error.empty() || encodeJson(*ctx, again.value).text != written.text) std::abort();
    }
  } catch (const RequestAborted &) {
    // more names than a request may have
  }
  destroyContext(std::move(ctx));
  return 0;
}
