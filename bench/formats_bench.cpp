// Printing speed: small pages that print in a loop, compiled once and run
// several rounds into a discarding sink; prints values printed per second
// for the default display, escaped strings, format strings in several modes
// and a tuple listed by a format.
#include <cstdio>
#include <string>

#include "page_timing.h"

namespace {

struct Program {
  const char *label;
  const char *page; // %d: the iteration count
  long iterations;
};

const Program kPrograms[] = {
    {"default display int", "<let i = 0><while i < %ld><? i><let i = i + 1></while>", 2000000},
    {"escaped string", "<let s = \"a<b>&c d e f g\"><let i = 0><while i < %ld><? s><let i = i + 1></while>", 2000000},
    {"format %8.2A real", "<let i = 0><while i < %ld><? i * 1.5 \"%%8.2A\"><let i = i + 1></while>", 1000000},
    {"format %nU string", "<let s = \"a b&c\"><let i = 0><while i < %ld><? s \"%%nU\"><let i = i + 1></while>", 1000000},
    {"format %TF string", "<let s = \"a b&c\"><let i = 0><while i < %ld><? s \"%%TF\"><let i = i + 1></while>", 1000000},
    {"list of 3 \", %A\"", "<let t = emptytuple><let t.a = 1><let t.b = 2><let t.c = 3>"
                        "<let i = 0><while i < %ld><? t \", %%A\"><let i = i + 1></while>", 500000},
    {"tuple table inline", "<let t = emptytuple><let t.a = 1><let t.b = \"x\">"
                           "<let i = 0><while i < %ld><? t><let i = i + 1></while>", 200000},
};

void measure(const Program &p, int rounds) {
  char text[512];
  std::snprintf(text, sizeof text, p.page, p.iterations);
  PageTiming timing = timePage(p.label, text, rounds);
  double best = timing.bestSeconds;
  bool clean = timing.clean;
  std::printf("%-22s %9ld prints  best of %d: %8.4f s  %7.2f M prints/s  %7.1f ns/print", p.label,
              p.iterations, rounds, best, p.iterations / best / 1e6, best * 1e9 / p.iterations);
  std::printf("%s\n", clean ? "" : "  (page had messages)");
}

} // namespace

int main() {
  for (const Program &p : kPrograms) measure(p, 3);
  return 0;
}
