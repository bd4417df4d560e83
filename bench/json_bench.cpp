// json_decode and json_encode of a 5 MB document (records of names, numbers,
// reals, flags, tags and Unicode notes), each through a page, best of five
// runs; then PHP's json_decode and json_encode of the same document in the
// same run, for comparison. Figures mean something only from a build
// without sanitizers.
//   bench_json [php]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "builtins/json_text.h"
#include "core/idents.h"
#include "interp/frame.h"
#include "page_timing.h"

namespace {

constexpr std::size_t kDocumentBytes = 5 << 20;
constexpr int kRounds = 5;

std::string makeDocument() {
  std::string doc = "[";
  for (int i = 0; doc.size() < kDocumentBytes; ++i) {
    if (i) doc += ',';
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":"user)" + std::to_string(i * 7919 % 100000) +
           R"(","score":)" + std::to_string(i % 1000) + "." + std::to_string(i % 97) + R"(,"active":)" +
           (i % 3 ? "true" : "false") + R"(,"tags":["alpha","beta",")" + std::to_string(i % 13) +
           R"("],"note":"Grüße aus Köln, 日本語のテキスト \"quoted\" 😀","parent":)" +
           (i % 5 ? std::to_string(i / 5) : "null") + "}";
  }
  return doc + "]";
}

void setGlobal(RequestContext &ctx, const char *name, const Value &v) {
  findOrAddField(ctx, ctx.interp->globalScope.tuple, internIdent(ctx, name))->value = v;
}

Value stringOf(RequestContext &ctx, const std::string &text) {
  StringRef s = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  return stringValue(s.bytes, s.length);
}

void report(const char *label, double seconds, std::size_t bytes) {
  std::printf("%-34s %9.4f s %9.1f MB/s\n", label, seconds, bytes / seconds / 1e6);
}

// PHP's best of five of each, as "decode <s>\nencode <s>\n".
const char kPhpScript[] = R"(
$text = file_get_contents($argv[1]);
$flags = JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES;
$best = [INF, INF];
for ($r = 0; $r < 5; ++$r) {
  $t = hrtime(true); $v = json_decode($text); $best[0] = min($best[0], (hrtime(true) - $t) / 1e9);
  $t = hrtime(true); $out = json_encode($v, $flags); $best[1] = min($best[1], (hrtime(true) - $t) / 1e9);
}
printf("%.6f %.6f %d\n", $best[0], $best[1], strlen($out));
)";

} // namespace

int main(int argc, char **argv) {
  const char *php = argc > 1 ? argv[1] : "php";
  std::string doc = makeDocument();
  std::printf("document: %zu bytes\n", doc.size());

  auto withDocument = [&](RequestContext &ctx) { setGlobal(ctx, "doc", stringOf(ctx, doc)); };
  PageTiming decode = timePage("json_decode", "<let v = json_decode(gl.doc)>", kRounds, withDocument);
  std::size_t written = 0;
  auto withValue = [&](RequestContext &ctx) {
    JsonDecoding value = decodeJson(ctx, doc);
    written = encodeJson(ctx, value.value).text.size();
    setGlobal(ctx, "v", value.value);
  };
  PageTiming encode = timePage("json_encode", "<let t = json_encode(gl.v)>", kRounds, withValue);
  if (!decode.clean || !encode.clean) return 1;
  report("korvex json_decode", decode.bestSeconds, doc.size());
  report("korvex json_encode", encode.bestSeconds, written);

  auto dir = std::filesystem::temp_directory_path();
  auto docPath = dir / ("korvex-json-bench-" + std::to_string(getpid()) + ".json");
  auto scriptPath = dir / ("korvex-json-bench-" + std::to_string(getpid()) + ".php");
  std::ofstream(docPath, std::ios::binary) << doc;
  std::ofstream(scriptPath) << "<?php\n" << kPhpScript;
  std::string command = std::string(php) + " " + scriptPath.string() + " " + docPath.string();
  double phpDecode = 0, phpEncode = 0;
  std::size_t phpWritten = 0;
  FILE *pipe = popen(command.c_str(), "r");
  bool ran = pipe && std::fscanf(pipe, "%lf %lf %zu", &phpDecode, &phpEncode, &phpWritten) == 3;
  if (pipe) pclose(pipe);
  std::filesystem::remove(docPath);
  std::filesystem::remove(scriptPath);
  if (!ran) {
    std::printf("%s did not run\n", php);
    return 1;
  }
  report("PHP json_decode", phpDecode, doc.size());
  report("PHP json_encode", phpEncode, phpWritten);
  std::printf("korvex / PHP time: decode %.2f, encode %.2f\n", decode.bestSeconds / phpDecode,
              encode.bestSeconds / phpEncode);
  return 0;
}
