// Parser throughput: parses a generated page of about 1 MB (page text,
// definitions and calls of tags, environments and a class, control tags,
// expressions, script text) several rounds and prints bytes and tree nodes
// per second; then a page of the same size full of syntax errors, to show
// what error recovery costs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/messages.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "server/context_setup.h"

namespace {

const char *const kHeader =
    "<html><head><title>Benchmark</title></head><body>\n"
    "<defenv box title width><defhtml><div><? title><defbody></div></defenv>\n"
    "<def item name value><li><? name>=<? value></li></def>\n"
    "<def f a b=1 *c><return a + b * 2></def>\n"
    "<defenv list p><inherit><def row x><tr><? x></tr></def><defbody></defenv>\n";

const char *const kBlock =
    "<tr><td class=\"cell\">Customer <b>%d</b> &amp; friends</td>\n"
    "<td><? name> <? price * 1.19 \"%%.2f\"></td><td><a href=\"http://example.com/x?id=%d\">link</a></td></tr>\n"
    "<if count &gt; 10 && flag>many<elsif count == 0>none<else>some</if>\n"
    "<box title=\"Box %d\" width=200>inside the box, <em>emphasised</em> text\n"
    "<item \"first\" (a + 1)> <item name=second value=f(2, x.y[3])></box>\n"
    "<for i=1 10 1><? i><forsep>, </for><forin v list><? v.name html></forin>\n"
    "<list 1><row 2><row x.y></list>\n"
    "<kvx total = total + price; list[i] = \"entry\"; o.m(1, 2);>\n";

// Every block holds a few errors, each with its repair.
const char *const kBadBlock =
    "<while go><tr><td>%d</td><? a + ><if a + 1>x</if><for i=1 10>y</for>\n"
    "<let x, y = %d><box title=1>in a box <item 1 2 3 =></box></while>\n";

std::string generatePage(std::size_t size, const char *block) {
  std::string page = kHeader;
  char text[2048];
  for (int i = 0; page.size() < size; ++i) {
    std::snprintf(text, sizeof text, block, i, i, i);
    page += text;
  }
  page += "</body></html>\n";
  return page;
}

struct Round {
  double seconds;
  std::size_t nodes;
  bool clean;
};

std::size_t countNodes(const Node *list) {
  std::size_t n = 0;
  for (const Node *s = list; s; s = s->next) ++n;
  return n;
}

Round parseOnce(const std::string &path) {
  auto ctx = createContext();
  auto start = std::chrono::steady_clock::now();
  openPageSource(*ctx, path.c_str());
  Node *tree = parsePageFile(*ctx);
  auto end = std::chrono::steady_clock::now();
  Round r{std::chrono::duration<double>(end - start).count(), countNodes(tree), compiledClean(*ctx)};
  destroyContext(std::move(ctx));
  return r;
}

void measure(const char *label, const std::string &page, int rounds) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvex-parse-bench-" + std::to_string(getpid()) + ".kvx");
  std::ofstream(path, std::ios::binary) << page;
  Round first = parseOnce(path.string()); // also warms the file cache and the grammar's items
  double best = 1e9, total = 0;
  for (int i = 0; i < rounds; ++i) {
    Round r = parseOnce(path.string());
    best = std::min(best, r.seconds);
    total += r.seconds;
  }
  std::filesystem::remove(path);
  double megabytes = page.size() / 1e6;
  std::printf("%s: %zu bytes, %zu top-level statements, %s; %d rounds: %.1f MB/s mean, %.1f MB/s best\n", label,
              page.size(), first.nodes, first.clean ? "clean" : "with errors", rounds, megabytes * rounds / total,
              megabytes / best);
}

} // namespace

int main(int argc, char **argv) {
  std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1 << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  measure("parser", generatePage(size, kBlock), rounds);
  measure("parser, page full of errors", generatePage(size / 8, kBadBlock), rounds);
  return 0;
}
