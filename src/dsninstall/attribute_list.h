// The attribute text of InstallKorvexDSN split into the list form the ODBC
// installer takes: "DSN=name\0DBQ=file\0UID=user\0PWD=password\0\0".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The four keys, in the order the text must give them.
enum class AttributeKey { dsn, dbq, uid, pwd };
constexpr std::array<std::string_view, 4> kAttributeKeys = {"DSN=", "DBQ=", "UID=", "PWD="};

// The split is done in place in a working area of fixed size; a text that does
// not fit together with the two NULs ending the list is refused.
constexpr size_t kWorkingAreaSize = 2000;
constexpr size_t kLongestAttributeText = kWorkingAreaSize - 2;

struct AttributeList {
  std::array<char, kWorkingAreaSize> area{};
  std::array<size_t, 4> begin{}; // offset of each entry ("DSN=...") in `area`
  std::array<size_t, 4> end{};   // offset of the NUL behind it

  // The whole list, entries NUL-separated, ending with an empty entry.
  const char *list() const { return area.data() + begin[0]; }
  // "KEY=value"
  std::string_view entry(AttributeKey key) const;
  // The text behind "KEY=".
  std::string_view value(AttributeKey key) const;
};

// Splits `text` into `out`. False when a key is missing or out of order, or
// the text is longer than kLongestAttributeText (or null).
bool splitAttributes(const char *text, AttributeList &out);
