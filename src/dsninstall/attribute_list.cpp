/*
 * Copies the attribute text, finds the four keys in order and turns the separator before each
 * later key into a NUL. The accessors slice that copy by the recorded offsets, so they need a
 * split that returned true.
 */
#include "dsninstall/attribute_list.h"

#include <cstring>

std::string_view AttributeList::entry(AttributeKey key) const {
  auto i = static_cast<size_t>(key);
  return {area.data() + begin[i], end[i] - begin[i]};
}

std::string_view AttributeList::value(AttributeKey key) const {
  return entry(key).substr(kAttributeKeys[static_cast<size_t>(key)].size());
}

bool splitAttributes(const char *text, AttributeList &out) {
  if (text == nullptr)
    return false;
  size_t length = strnlen(text, kLongestAttributeText + 1);
  if (length > kLongestAttributeText)
    return false;
  std::memcpy(out.area.data(), text, length);
  out.area[length] = '\0';
  out.area[length + 1] = '\0';

  // Each key is looked for behind the previous one, leaving room for the one
  // separator character that ends the previous value.
  std::string_view work(out.area.data(), length);
  size_t from = 0;
  for (size_t i = 0; i < kAttributeKeys.size(); ++i) {
    size_t at = work.find(kAttributeKeys[i], from);
    if (at == std::string_view::npos)
      return false;
    out.begin[i] = at;
    // In "DSN=a;DBQ=b" the search resumes at 5 and finds DBQ= at 6, so the first entry ends at 5,
    // where the separator was.
    from = at + kAttributeKeys[i].size() + 1;
  }
  for (size_t i = 1; i < kAttributeKeys.size(); ++i) {
    out.end[i - 1] = out.begin[i] - 1;
    out.area[out.end[i - 1]] = '\0';
  }
  out.end[3] = length;
  return true;
}
