// The reference leaves nothing out: every built-in of the registry, every
// tag word of the scanner and every name of a korvex.ini option has an entry
// (a heading that names it) somewhere in the documentation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "builtins/registry.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/idents.h"
#include "docs/doc_sources.h"
#include "frontend/tag_keywords.h"
#include "kvxlsp/reference_entries.h"
#include "server/context_setup.h"

namespace {

std::set<std::string> documentedNames() {
  std::set<std::string> names;
  for (const auto &source : docSources()) names.merge(entryNames(readText(source)));
  return names;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string missingOf(const std::vector<std::string> &names) {
  static const std::set<std::string> documented = documentedNames();
  std::string missing;
  for (const std::string &name : names)
    if (!documented.contains(lower(name))) missing += " " + name;
  return missing;
}

TEST(ReferenceEntries, EveryBuiltin) {
  auto ctx = createContext();
  std::vector<std::string> names;
  for (const Builtin *b = ctx->builtins->head; b; b = b->next) names.push_back(identText(*ctx, b->name));
  destroyContext(std::move(ctx));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(missingOf(names), "") << "built-ins without an entry";
}

TEST(ReferenceEntries, EveryTag) {
  std::vector<std::string> names;
  for (const TagKeyword &keyword : tagKeywords()) names.emplace_back(keyword.word);
  for (int i = 0; i < kDbSectionWordCount; ++i) names.push_back("db " + std::string(kDbSectionWords[i].word));
  EXPECT_EQ(missingOf(names), "") << "tags without an entry";
}

TEST(ReferenceEntries, EveryOption) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kOptionCount; ++i)
    for (const char *name : optionInfo(static_cast<Option>(i)).names)
      if (name) names.emplace_back(name);
  EXPECT_EQ(missingOf(names), "") << "korvex.ini options without an entry";
}

// The editor's table is read from the same headings by a script at build
// time: it holds every name the headings give, and no other.
TEST(ReferenceEntries, TheEditorsTableHasEveryEntry) {
  std::set<std::string> table;
  for (std::size_t i = 0; i < kReferenceEntryCount; ++i) table.emplace(kReferenceEntries[i].name);
  EXPECT_EQ(table, documentedNames());
  ASSERT_NE(referenceEntry("strptime"), nullptr);
  EXPECT_EQ(referenceEntry("strptime")->signature, "strptime(s, format, tm)");
}

} // namespace
