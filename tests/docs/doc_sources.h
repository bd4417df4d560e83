// Reading the documentation's Markdown sources: the runnable examples and
// the names the entries' headings give.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

// Every .md file of the documentation's section folders, sorted.
std::vector<std::filesystem::path> docSources();

// A fenced block: ```kvx, ```output, or pandoc's {.kvx key=value ...} form.
struct FencedBlock {
  std::string kind;                              // "kvx", "output", "text", ...
  std::map<std::string, std::string> attributes; // from {.kind key="value"}
  std::string text;
  int line = 0; // of the opening fence
};
std::vector<FencedBlock> fencedBlocks(const std::string &markdown);

// The names the headings of level two to four give in backticks, as an entry
// is headed: `MD5`, `<dbquery>`, `</if>`, `<db head>`, `sessiondir`. Tags keep
// what follows "<" up to a blank or ">" ("db" takes its section word too); other
// names run to a "(" or blank. Lower case.
std::set<std::string> entryNames(const std::string &markdown);

std::string readText(const std::filesystem::path &file);
