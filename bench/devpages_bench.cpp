// The development pages on large inputs: the state dump of a tuple of
// 10000 fields (numbers, strings, small and shared tuples), and the source
// display of a generated page of about 1 MB with its marks, definitions and
// calls. Prints time and output size per round.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/messages.h"
#include "core/value.h"
#include "debug/source_display.h"
#include "debug/state_dump.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "interp/frame.h"
#include "server/context_setup.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every call measures from the same `start` up to now, so two calls with one start give a subtotal
// and then a total, not two separate spans.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Captures the output of `write`.
template <class F> std::string collect(RequestContext &ctx, F write) {
  // The sink fills this local string, so the context's former sink goes back in before the string
  // is returned; otherwise later output would still aim at it.
  std::string out;
  OutputSink saved = saveSink(ctx);
  useCollectingSink(ctx, out);
  write();
  restoreSink(ctx, saved);
  return out;
}

// Each round builds the whole tuple anew in its own context, so no round starts from memory an
// earlier one has used.
void dumpBench(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    auto ctx = createContext();
    InterpState &state = interpState(*ctx);
    // The big tuple is hung into the global scope below, which needs a tuple there to append to.
    if (state.globalScope.type != ValueType::Tuple) newTupleValue(*ctx, state.globalScope);
    Value big;
    // Room for all 10000 fields is asked for at once, so filling never has to grow the field
    // array.
    Tuple *t = newTupleValue(*ctx, big, 10000);
    Value shared;
    Tuple *s = newTupleValue(*ctx, shared);
    appendField(*ctx, s, internIdent(*ctx, "k"))->value = integerValue(1);
    for (int i = 0; i < 10000; ++i) {
      std::string name = "field" + std::to_string(i);
      Field *f = appendField(*ctx, t, internIdent(*ctx, name));
      switch (i % 4) {
      case 0: f->value = integerValue(i); break;
      case 1: {
        // The tail of x makes the lengths vary: i = 5 gives 18 + 1 + 5 = 24 bytes. The `</b>` puts
        // markup characters into each string.
        std::string text = "value </b> number " + std::to_string(i) + std::string(i % 100, 'x');
        // `text` dies at the end of this case, so the field must hold the duplicate's bytes.
        StringRef r = dupString(*ctx, text.data(), static_cast<std::uint32_t>(text.size()));
        f->value = stringValue(r.bytes, r.length);
        break;
      }
      case 2: {
        Tuple *small = newTupleValue(*ctx, f->value);
        appendField(*ctx, small, internIdent(*ctx, "n"))->value = integerValue(i);
        break;
      }
      default:
        // Each further holder of `s` is counted by hand before the value is stored; a quarter of
        // the fields, 2500, end up pointing at this one tuple.
        ++s->refCount;
        f->value = tupleValue(s);
        break;
      }
    }
    // The dump is given only the context, so the tuple has to be reachable from the global scope.
    appendField(*ctx, state.globalScope.tuple, internIdent(*ctx, "big"))->value = big;
    auto start = Clock::now();
    std::string out = collect(*ctx, [&] { dumpState(*ctx, kNoPosition); });
    double seconds = secondsSince(start);
    std::printf("dump of a 10000-field tuple: %8.1f ms, %zu bytes of output\n", seconds * 1000, out.size());
    destroyContext(std::move(ctx));
  }
}

const char *const kHeader = "<html><body>\n<def item name value><li><? name>=<? value></li></def>\n"
                            "<defenv box title><div><? title><defbody></div></defenv>\n";
// The text serves as a printf format with exactly two int arguments; a literal percent sign added
// here must be doubled.
const char *const kBlock = "<tr><td class=\"cell\">Customer <b>%d</b> &amp; friends</td>\t<td><? name></td></tr>\n"
                           "<if count > 10>many<else>some</if> /* a comment */\n"
                           "<box title=\"Box %d\">inside <item \"first\" (a + 1)></box>\n"
                           "<for i=1 10 1><? i><forsep>, </for>\n";

// Whole blocks are added until `size` is reached, so the page ends up to one block longer, plus
// the closing tags. A filled block stays below 300 bytes, well within `text`.
std::string generatePage(std::size_t size) {
  std::string page = kHeader;
  char text[1024];
  for (int i = 0; page.size() < size; ++i) {
    std::snprintf(text, sizeof text, kBlock, i, i);
    page += text;
  }
  return page + "</body></html>\n";
}

void displayBench(int rounds) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvex-display-bench-" + std::to_string(getpid()) + ".kvx");
  std::string page = generatePage(1 << 20);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // first parse opens the file.
  std::ofstream(path, std::ios::binary) << page;
  for (int round = 0; round < rounds; ++round) {
    auto ctx = createContext();
    auto start = Clock::now();
    // Set before the source is opened, so that the whole parse runs with marking on.
    setSourceMarking(*ctx, true);
    openPageSource(*ctx, path.c_str());
    Node *tree = parsePageFile(*ctx);
    // A subtotal from the same start; sorting the messages and writing the display are the
    // difference to `seconds`.
    double parsed = secondsSince(start);
    sortMessages(*ctx);
    std::string out = collect(*ctx, [&] { SourceDisplay(*ctx, {}).displayFile(tree, path.string()); });
    double seconds = secondsSince(start);
    std::printf("source display of a %zu-byte page: %8.1f ms (parse with marks %6.1f ms), %zu bytes of output\n",
                page.size(), seconds * 1000, parsed * 1000, out.size());
    destroyContext(std::move(ctx));
  }
  std::filesystem::remove(path);
}

} // namespace

int main() {
  dumpBench(3);
  displayBench(3);
}
