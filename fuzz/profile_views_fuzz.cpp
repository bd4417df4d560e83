// A stored profile as the profile pages read it back (a file of the debug
// directory, which may be damaged or not a profile at all): each view ends
// with its text or a std::runtime_error, never reads outside the text nor
// runs the stack out; what one view takes, every view takes.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "debug/profile_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 200000) return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  int refused = 0;
  auto view = [&](auto make) {
    try {
      make();
    } catch (const std::runtime_error &) {
      ++refused;
    }
  };
  view([&] { profileCallgrind(text); });
  view([&] { profileSpeedscope(text); });
  view([&] { profilePage(text, "?$id="); });
  if (refused != 0 && refused != 3) std::abort();
  profileListPage({std::string(text)}, "?$id=");
  return 0;
}
