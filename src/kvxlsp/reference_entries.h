// The reference's entries as the editor shows them: for each name a heading
// of the documentation gives (a built-in, a tag word, a korvex.ini option),
// the signature line and the entry's text before its example, in Markdown.
// The table is written at build time from docs/ by docs/render/entries.py.
#pragma once

#include <cstddef>
#include <string_view>

struct ReferenceEntry {
  std::string_view name; // lower case: "md5", "if", "/if", "db head", "sessiondir"
  std::string_view signature;
  std::string_view text;
};

extern const ReferenceEntry kReferenceEntries[]; // sorted by name
extern const std::size_t kReferenceEntryCount;

// The entry of a name in any case; null when the reference has none.
const ReferenceEntry *referenceEntry(std::string_view name);
