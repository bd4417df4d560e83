// Arbitrary bytes as a <shell> command line: split into words or refused,
// never more. Words quoted back with single quotes and split again come out
// the same, so what the page wrote is exactly what the program gets.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/shell_process.h"

namespace {

constexpr std::size_t kLongestLine = 4096;

std::string quoted(const std::string &word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kLongestLine) return 0;
  std::string line(reinterpret_cast<const char *>(data), size);
  auto words = commandWords(line);
  if (!words) return 0;
  std::string again;
  for (const std::string &w : *words) {
    if (w.find('\0') != std::string::npos) std::abort();
    again += quoted(w) + " ";
  }
  if (commandWords(again) != words) std::abort();
  return 0;
}
