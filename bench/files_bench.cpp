// File built-ins on large files: readFileLines over many short lines and
// over a few lines much longer than its read block, and copyfile of a large
// file. Each page is compiled once and run a few rounds; prints the best
// time and the rate. Figures mean something only from a build without
// sanitizers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/configuration.h"
#include "page_timing.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  const char *label;
  std::string page;
  double units;
  const char *unit;
};

// A file of `lines` lines of `width` bytes each (line feed included).
void writeLines(const fs::path &file, long lines, long width) {
  std::string line(width - 1, 'x');
  line += '\n';
  std::ofstream out(file, std::ios::binary);
  for (long i = 0; i < lines; ++i) out << line;
}

// File built-ins are refused in secure mode.
void allowFiles(RequestContext &ctx) {
  static Configuration config = [] {
    Configuration c;
    setOptionFromText(c, Option::Secure, "off");
    setOptionFromText(c, Option::Includeall, "on");
    return c;
  }();
  ctx.env->configuration = &config;
}

} // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("korvex-files-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  writeLines(dir / "short", 1000000, 64);
  writeLines(dir / "long", 8, 8 << 20);
  std::string d = dir.string();
  const Program programs[] = {
      {"readFileLines, 10^6 lines of 64 bytes", "<let t = readFileLines(\"" + d + "/short\")>", 64e6, "bytes"},
      {"readFileLines, 8 lines of 8 MB", "<let t = readFileLines(\"" + d + "/long\")>", 64.0 * (1 << 20), "bytes"},
      {"readFileLines, skip 999990 of 10^6", "<let t = readFileLines(\"" + d + "/short\", 999990)>", 64e6, "bytes"},
      {"copyfile, 64 MB", "<let r = copyfile(\"" + d + "/short\", \"" + d + "/copy\")>", 64e6, "bytes"},
  };
  std::printf("%-44s %10s %16s\n", "page", "best s", "rate");
  for (const Program &p : programs) {
    PageTiming timing = timePage(p.label, p.page, 3, allowFiles);
    double best = timing.bestSeconds;
    if (!timing.clean) {
      std::printf("%-44s did not compile or run cleanly\n", p.label);
      continue;
    }
    std::printf("%-44s %10.4f %10.3g %s/s\n", p.label, best, p.units / best, p.unit);
  }
  fs::remove_all(dir);
  return 0;
}
