// The attribute text of InstallKorvexDSN as an installer or a script passes
// it: splitting must stay inside the working area, whatever the text holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dsninstall/attribute_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size); // cut at the first NUL below
  AttributeList list;
  if (!splitAttributes(text.c_str(), list))
    return 0;
  // Every entry starts with its key and lies in the list in order.
  size_t previousEnd = 0;
  for (size_t i = 0; i < kAttributeKeys.size(); ++i) {
    std::string_view entry = list.entry(static_cast<AttributeKey>(i));
    if (entry.substr(0, 4) != kAttributeKeys[i] || list.begin[i] < previousEnd || list.end[i] >= kWorkingAreaSize)
      std::abort();
    previousEnd = list.end[i];
  }
  return 0;
}
