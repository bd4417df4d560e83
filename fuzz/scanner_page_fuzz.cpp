// Arbitrary bytes as a page: the scanner must end every page with
// "_EndOfFile" after a bounded number of tokens, whatever the bytes hold,
// and fail only through the request's fatal path. Definitions in the page
// are entered as the parser would, so tag recognition runs too; static
// includes reach a few fixed files (a self-including one among them).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/abort.h"
#include "core/configuration.h"
#include "server/context_setup.h"
#include "support/scan_driver.h"

namespace {

std::filesystem::path gDirectory;

void removeDirectory() { std::filesystem::remove_all(gDirectory); }

const Configuration &fuzzConfiguration() {
  static Configuration config = [] {
    gDirectory = std::filesystem::temp_directory_path() / ("korvex-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(gDirectory);
    const char *files[][2] = {
        {"a.kvx", "<includeonce><defenv a><defautoclose><defpara>x</defenv>"},
        {"b.kvx", "b<include b.kvx>"},
        {"c.kvx", "<? \"unterminated"},
        {"d.kvx", "<def d><defhtml></def><defenv e><defhtml></defenv>"},
    };
    for (auto &file : files) std::ofstream(gDirectory / file[0]) << file[1];
    std::atexit(removeDirectory);
    Configuration c;
    setOptionFromText(c, Option::Include, gDirectory.string());
    applyDefaults(c);
    return c;
  }();
  return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const Configuration &config = fuzzConfiguration();
  std::string page(reinterpret_cast<const char *>(data), size);
  auto ctx = createContext();
  ctx->env->configuration = &config;
  DefinitionDriver driver;
  // Every token but a few bounded ones consumes input; the nesting stack
  // bounds the implicit closes.
  std::size_t limit = 4 * size + 16 * 65536;
  try {
    openTextSource(*ctx, page.data(), page.size());
    std::size_t tokens = 0;
    for (int token = nextToken(*ctx); token != TokEndOfFile; token = nextToken(*ctx)) {
      driver.observe(*ctx, token);
      if (++tokens > limit) __builtin_trap();
    }
    if (nextToken(*ctx) != TokEndOfFile) __builtin_trap();
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
  return 0;
}
