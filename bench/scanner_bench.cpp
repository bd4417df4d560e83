// Scanner throughput: scans a generated page of about 1 MB (page text with
// HTML tags, comments, definitions, user tag calls, output and control tags
// with expressions and strings) from a file, several rounds, and prints the
// bytes and tokens per second.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/support/scan_driver.h"
#include "core/context.h"
#include "frontend/scanner.h"
#include "server/context_setup.h"

namespace {

// One block of a page that uses its definitions; repeated to the size wanted.
const char *const kBlock =
    "<tr><td class=\"cell\">Customer <b>%d</b> &amp; friends</td>\n"
    "<td><? name> <? price * 1.19 \"%%.2f\"></td><td><a href=\"http://example.com/x?id=%d\">link</a></td></tr>\n"
    "<if count &gt; 10 && flag>many<elsif count == 0>none<else>some</if>\n"
    "<box title=\"Box %d\" width=200>inside the box, <em>emphasised</em> text // a note\n"
    "<item name=\"first\" value=(a + 1)/> <item name=second value=2/></box>\n"
    "<kvx total = total + price; list[i] = \"entry\"; f(1, 2);>\n"
    "/* a comment\n   over two lines */ plain text with a / slash and 50%% off ]]> done.\n";

std::string generatePage(std::size_t size) {
  std::string page =
      "<html><head><title>Benchmark</title></head><body>\n"
      "<defenv box title width><defhtml><div><? title><defbody></div></defenv>\n"
      "<def item name value><defhtml><li><? name>=<? value></li></def>\n"
      "<def f a b><? a + b></def>\n";
  char block[2048];
  for (int i = 0; page.size() < size; ++i) {
    std::snprintf(block, sizeof block, kBlock, i, i, i);
    page += block;
  }
  page += "</body></html>\n";
  return page;
}

struct Round {
  double seconds;
  std::size_t tokens;
};

Round scanOnce(const std::string &path) {
  auto ctx = createContext();
  DefinitionDriver driver;
  std::size_t tokens = 0;
  auto start = std::chrono::steady_clock::now();
  openPageSource(*ctx, path.c_str());
  for (int token = nextToken(*ctx); token != TokEndOfFile; token = nextToken(*ctx)) {
    driver.observe(*ctx, token);
    ++tokens;
  }
  auto end = std::chrono::steady_clock::now();
  destroyContext(std::move(ctx));
  return {std::chrono::duration<double>(end - start).count(), tokens};
}

} // namespace

int main(int argc, char **argv) {
  std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1 << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string page = generatePage(size);
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvex-scan-bench-" + std::to_string(getpid()) + ".kvx");
  std::ofstream(path, std::ios::binary) << page;
  scanOnce(path.string()); // warm the file cache
  double best = 1e9, total = 0;
  std::size_t tokens = 0;
  for (int i = 0; i < rounds; ++i) {
    Round r = scanOnce(path.string());
    best = std::min(best, r.seconds);
    total += r.seconds;
    tokens = r.tokens;
  }
  std::filesystem::remove(path);
  double megabytes = page.size() / 1e6;
  std::printf("page: %zu bytes, %zu tokens; %d rounds\n", page.size(), tokens, rounds);
  std::printf("scanner: %.1f MB/s mean, %.1f MB/s best; %.1f M tokens/s mean\n", megabytes * rounds / total,
              megabytes / best, tokens * rounds / total / 1e6);
  return 0;
}
