// re_replace over a 1 MB text (lines of words, addresses, numbers and
// Unicode names), one pattern at a time, each through a page, best of five
// runs; then PHP's preg_replace (UTF-8 mode) of the same patterns over the
// same text in the same run, for comparison. Figures mean something only
// from a build without sanitizers.
//   bench_regex [php]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/idents.h"
#include "interp/frame.h"
#include "page_timing.h"

namespace {

constexpr std::size_t kTextBytes = 1 << 20;
constexpr int kRounds = 5;

struct Replacement {
  const char *label;
  const char *pattern;
  const char *replacement;
};

// Group references, a match on nearly every byte, and Unicode classes.
constexpr Replacement kReplacements[] = {
    {"addresses", R"((\w+)@(\w+)\.org)", "$2 at $1"},
    {"blank runs", R"(\s+)", " "},
    {"capitalised words", R"((\p{Lu}\p{Ll}+))", "[$1]"},
};

std::string makeText() {
  std::string text;
  for (int i = 0; text.size() < kTextBytes; ++i)
    text += "Line " + std::to_string(i) + ": mail user" + std::to_string(i * 7919 % 100000) +
            "@example.org about  Grüße aus Köln,\tÉmile and 日本語 " + std::to_string(i % 997) + "\n";
  return text;
}

void setGlobal(RequestContext &ctx, const char *name, const std::string &text) {
  StringRef s = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  findOrAddField(ctx, ctx.interp->globalScope.tuple, internIdent(ctx, name))->value = stringValue(s.bytes, s.length);
}

void report(const char *who, const char *label, double seconds, std::size_t bytes) {
  std::printf("%-6s re_replace %-18s %9.4f s %9.1f MB/s\n", who, label, seconds, bytes / seconds / 1e6);
}

// PHP's best of five of each pattern (given in a file, one per line as
// pattern TAB replacement), one line of seconds per pattern.
const char kPhpScript[] = R"(
$text = file_get_contents($argv[1]);
foreach (file($argv[2], FILE_IGNORE_NEW_LINES) as $line) {
  [$pattern, $replacement] = explode("\t", $line);
  $best = INF;
  for ($r = 0; $r < 5; ++$r) {
    $t = hrtime(true); $out = preg_replace('/' . $pattern . '/u', $replacement, $text);
    $best = min($best, (hrtime(true) - $t) / 1e9);
  }
  if ($out === null) { echo "failed\n"; exit(1); }
  printf("%.6f\n", $best);
}
)";

} // namespace

int main(int argc, char **argv) {
  const char *php = argc > 1 ? argv[1] : "php";
  std::string text = makeText();
  std::printf("text: %zu bytes\n", text.size());

  double korvex[std::size(kReplacements)];
  for (std::size_t i = 0; i < std::size(kReplacements); ++i) {
    const Replacement &r = kReplacements[i];
    auto withText = [&](RequestContext &ctx) {
      setGlobal(ctx, "text", text);
      setGlobal(ctx, "pattern", r.pattern);
      setGlobal(ctx, "replacement", r.replacement);
    };
    PageTiming timing = timePage(r.label, "<let t = re_replace(gl.pattern, gl.text, gl.replacement)>", kRounds, withText);
    if (!timing.clean) return 1;
    korvex[i] = timing.bestSeconds;
  }

  auto dir = std::filesystem::temp_directory_path();
  std::string stem = "korvex-regex-bench-" + std::to_string(getpid());
  auto textPath = dir / (stem + ".txt"), patternsPath = dir / (stem + ".patterns"), scriptPath = dir / (stem + ".php");
  std::ofstream(textPath, std::ios::binary) << text;
  {
    std::ofstream patterns(patternsPath);
    for (const Replacement &r : kReplacements) patterns << r.pattern << '\t' << r.replacement << '\n';
  }
  std::ofstream(scriptPath) << "<?php\n" << kPhpScript;
  std::string command = std::string(php) + " " + scriptPath.string() + " " + textPath.string() + " " +
                        patternsPath.string();
  double phpSeconds[std::size(kReplacements)];
  FILE *pipe = popen(command.c_str(), "r");
  bool ran = pipe != nullptr;
  for (double &seconds : phpSeconds) ran = ran && std::fscanf(pipe, "%lf", &seconds) == 1;
  if (pipe) pclose(pipe);
  for (const auto &path : {textPath, patternsPath, scriptPath}) std::filesystem::remove(path);
  if (!ran) {
    std::printf("%s did not run\n", php);
    return 1;
  }
  for (std::size_t i = 0; i < std::size(kReplacements); ++i) {
    report("korvex", kReplacements[i].label, korvex[i], text.size());
    report("PHP", kReplacements[i].label, phpSeconds[i], text.size());
    std::printf("korvex / PHP time: %.2f\n", korvex[i] / phpSeconds[i]);
  }
  return 0;
}
