// File built-ins on large files: readFileLines over many short lines and
// over a few lines much longer than its read block, and copyfile of a large
// file. Each page is compiled once and run a few rounds; prints the best
// time and the rate. Figures mean something only from a build without
// sanitizers.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "config/configuration.h"
#include "debug/abort.h"
#include "frontend/messages.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "interp/page_run.h"
#include "server/context.h"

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

double runOnce(const Program &p, bool &clean) {
  auto ctx = createContext();
  Configuration config;
  setOptionFromText(config, Option::Secure, "off");
  setOptionFromText(config, Option::Includeall, "on");
  ctx->env->configuration = &config;
  std::string page = p.page;
  openTextSource(*ctx, page.data(), page.size());
  Node *tree = parsePageFile(*ctx);
  clean = compiledClean(*ctx);
  CodeUnit *unit = compileUnit(*ctx, tree, false);
  useDiscardingSink(*ctx);
  auto start = std::chrono::steady_clock::now();
  try {
    runPage(*ctx, *unit);
  } catch (const RequestAborted &) {
    std::printf("%s: the run ended early\n", p.label);
    clean = false;
  }
  auto end = std::chrono::steady_clock::now();
  destroyContext(std::move(ctx));
  return std::chrono::duration<double>(end - start).count();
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
    double best = 1e30;
    bool clean = true;
    for (int round = 0; round < 3 && clean; ++round) {
      double seconds = runOnce(p, clean);
      if (seconds < best) best = seconds;
    }
    if (!clean) {
      std::printf("%-44s did not compile or run cleanly\n", p.label);
      continue;
    }
    std::printf("%-44s %10.4f %10.3g %s/s\n", p.label, best, p.units / best, p.unit);
  }
  fs::remove_all(dir);
  return 0;
}
