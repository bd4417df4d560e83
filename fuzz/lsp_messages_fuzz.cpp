// Arbitrary bytes as what an editor sends kvx-lsp: after an initialize, the
// bytes are read as framed messages and answered. Whatever they hold (bad
// headers, bad JSON, pages of any text), the server answers or skips each
// and returns at their end.
#include <cstdint>
#include <sstream>
#include <string>

#include "kvxlsp/language_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
  std::string bytes = "Content-Length: " + std::to_string(initialize.size()) + "\r\n\r\n" + initialize;
  bytes.append(reinterpret_cast<const char *>(data), size);
  std::istringstream in(bytes);
  std::ostringstream out;
  runLanguageServer(in, out, {"/nonexistent-korvex-home"});
  return 0;
}
