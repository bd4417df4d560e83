// Interpreter speed: small pages compiled once and run several rounds; prints
// loop iterations and instructions per second. The counting loops show the
// cost of dispatch, slot access and integer arithmetic; the forin loop the
// cost of a nested run per round; the string loop that of allocation; the
// call loops that of binding arguments and running a procedure's frame.
#include <cstdio>
#include <cstring>
#include <string>

#include "page_timing.h"

namespace {

struct Program {
  const char *label;
  const char *page; // %d: the iteration count
  long iterations;
  int instructionsPerIteration; // of the loop body with its condition, from the listing
};

const Program kPrograms[] = {
    {"while counting loop", "<let i = 0><while i < %ld><let i = i + 1></while>", 10000000, 11},
    {"peers' loop", "<let s = 0><let i = 0><while i < %ld><let s = s + i %% 7><let i = i + 1></while>", 10000000, 19},
    {"for loop with sum", "<let s = 0><for i = 0, i < %ld, i = i + 1><let s = s + i></for>", 10000000, 16},
    {"forin over a tuple", "<let t = emptytuple><let n = 0><while n < 1000><let t[\"k\" + n] = n><let n = n + 1></while>"
                           "<let s = 0><let r = 0><while r < %ld / 1000><forin i, t><let s = s + t[i]></forin>"
                           "<let r = r + 1></while>", 1000000, 0},
    {"string building", "<let s = \"\"><let i = 0><while i < %ld><let s = \"x\" + i><let i = i + 1></while>", 2000000, 0},
    {"tag calls", "<def p a b><let c = a + b></def><let i = 0><while i < %ld><p i 1><let i = i + 1></while>", 2000000, 0},
    {"function calls", "<def f a><return a + 1></def><let i = 0><while i < %ld><let i = f(i)></while>", 2000000, 0},
    {"method calls", "<def A><inherit><let this.n = 0><def inc><let this.n = this.n + 1></def></def>"
                     "<let a = A()><let i = 0><while i < %ld><let a.inc()><let i = i + 1></while>", 2000000, 0},
    {"environment bodies", "<defenv e><defbody></defenv><let i = 0><while i < %ld><e><let i = i + 1></e></while>",
     2000000, 0},
};

void measure(const Program &p, int rounds) {
  char text[512];
  std::snprintf(text, sizeof text, p.page, p.iterations);
  PageTiming timing = timePage(p.label, text, rounds);
  double best = timing.bestSeconds;
  bool clean = timing.clean;
  std::printf("%-22s %10ld iterations  best of %d: %8.4f s  %7.1f M iterations/s  %6.1f ns/iteration",
              p.label, p.iterations, rounds, best, p.iterations / best / 1e6, best * 1e9 / p.iterations);
  if (p.instructionsPerIteration)
    std::printf("  %7.1f M instructions/s", p.iterations * p.instructionsPerIteration / best / 1e6);
  std::printf("%s\n", clean ? "" : "  (page had messages)");
}

} // namespace

// With an argument, only the programs whose label contains it.
int main(int argc, char **argv) {
  for (const Program &p : kPrograms)
    if (argc < 2 || std::strstr(p.label, argv[1])) measure(p, 3);
  return 0;
}
