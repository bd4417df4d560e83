#include "kvxlsp/reference_entries.h"

#include <algorithm>
#include <cctype>
#include <string>

const ReferenceEntry *referenceEntry(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const ReferenceEntry *end = kReferenceEntries + kReferenceEntryCount;
  const ReferenceEntry *found = std::lower_bound(kReferenceEntries, end, lower,
                                                 [](const ReferenceEntry &e, const std::string &n) { return e.name < n; });
  return found != end && found->name == lower ? found : nullptr;
}
