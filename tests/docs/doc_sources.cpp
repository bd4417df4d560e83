#include "docs/doc_sources.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// `{.kvx query="a=1" secure=off}` or a plain `kvx`.
void readInfo(const std::string &info, FencedBlock &block) {
  if (info.empty() || info.front() != '{') {
    block.kind = info.substr(0, info.find(' '));
    return;
  }
  std::string inner = info.substr(1, info.rfind('}') - 1);
  size_t at = 0;
  auto skipBlanks = [&] { while (at < inner.size() && inner[at] == ' ') ++at; };
  while (skipBlanks(), at < inner.size()) {
    size_t end = inner.find_first_of(" =", at);
    std::string word = inner.substr(at, end - at);
    at = end;
    if (word.starts_with(".")) {
      block.kind = word.substr(1);
      continue;
    }
    std::string value;
    if (at < inner.size() && inner[at] == '=') {
      ++at;
      if (at < inner.size() && inner[at] == '"') {
        size_t close = inner.find('"', at + 1);
        value = inner.substr(at + 1, close - at - 1);
        at = close == std::string::npos ? inner.size() : close + 1;
      } else {
        size_t stop = std::min(inner.find(' ', at), inner.size());
        value = inner.substr(at, stop - at);
        at = stop;
      }
    }
    block.attributes[word] = value;
  }
}

} // namespace

std::vector<fs::path> docSources() {
  std::vector<fs::path> files;
  for (const auto &entry : fs::recursive_directory_iterator(KORVEX_DOCS_DIR))
    if (entry.path().extension() == ".md" && entry.path().parent_path() != fs::path(KORVEX_DOCS_DIR))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<FencedBlock> fencedBlocks(const std::string &markdown) {
  std::vector<FencedBlock> blocks;
  std::istringstream in(markdown);
  std::string line;
  FencedBlock *open = nullptr;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.starts_with("```")) {
      if (open) open->text += line + "\n";
      continue;
    }
    if (open) {
      open = nullptr;
      continue;
    }
    blocks.push_back({});
    open = &blocks.back();
    open->line = number;
    size_t info = line.find_first_not_of('`'); // none for a bare fence
    readInfo(info == std::string::npos ? "" : line.substr(info), *open);
  }
  return blocks;
}

std::set<std::string> entryNames(const std::string &markdown) {
  std::set<std::string> names;
  std::istringstream in(markdown);
  std::string line;
  bool inFence = false;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) inFence = !inFence;
    if (inFence || !(line.starts_with("## ") || line.starts_with("### ") || line.starts_with("#### "))) continue;
    for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
      size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string span = line.substr(open + 1, close - open - 1);
      open = close;
      if (span.starts_with("<")) {
        span = span.substr(1, span.find('>') - 1);
        size_t blank = span.find(' ');
        if (span.starts_with("db ")) blank = span.find(' ', 3);
        names.insert(lower(span.substr(0, blank)));
      } else {
        names.insert(lower(span.substr(0, span.find_first_of("( "))));
      }
    }
  }
  return names;
}

std::string readText(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
