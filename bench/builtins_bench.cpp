// Built-in functions on large data: pages that build a big string or tuple
// and work on it with one built-in, compiled once and run a few rounds;
// prints the best time of each and its rate. The searches are meant to stay
// linear (a pattern that almost matches everywhere costs no more than any
// other), sorting fields n log n. Appending one value at a time grows a big
// array by 1000 fields each time, and the pool keeps every old array: a
// million single appends would need some 12 GB, so the page stops at 10^5.
// Figures mean something only from a build without sanitizers (their memmem
// interceptor checks the whole text on every call).
#include <cstdio>
#include <string>

#include "page_timing.h"

namespace {

struct Program {
  const char *label;
  const char *page;
  double units;     // of the work the page does, for the rate
  const char *unit; // what a unit is
};

// s: 2^20 bytes of "a"; near: 2^16 bytes "a" with a "b" at the end.
#define MEGABYTE "<let s = \"a\"><for i = 0, i < 20, i = i + 1><let s = s + s></for>"
#define NEAR_MISS "<let p = \"a\"><for i = 0, i < 16, i = i + 1><let p = p + p></for><let p = p + \"b\">"

const Program kPrograms[] = {
    {"substall, 1 MB, every byte replaced", MEGABYTE "<let r = substall(s, \"a\", \"bc\")>", 1 << 20, "bytes"},
    {"subst in place, 1 MB, one pass", MEGABYTE "<let r = substall(s + \"\", \"a\", \"b\")>", 1 << 20, "bytes"},
    {"index, 1 MB, a near miss 64 KB long", MEGABYTE NEAR_MISS "<let r = index(s, p)>", 1 << 20, "bytes"},
    {"indexcase, 1 MB, a near miss 64 KB long", MEGABYTE NEAR_MISS "<let r = indexcase(s, p)>", 1 << 20, "bytes"},
    {"splitstring, 1 MB into 2^19 pieces",
     "<let s = \"a,\"><for i = 0, i < 19, i = i + 1><let s = s + s></for><let t = splitstring(s)>", 1 << 19,
     "pieces"},
    {"ArAppend, 10^5 values one at a time",
     "<let t = array(0)><for i = 0, i < 100000, i = i + 1><let t = ArAppend(t, i)></for>", 1e5, "values"},
    {"TuFieldSort, 5000 named fields",
     "<let t = emptytuple><for i = 5000, 0 < i, i = i - 1><let t[\"k\" + i] = i></for><let t = TuFieldSort(t)>", 5e3,
     "fields"},
};

} // namespace

int main() {
  std::printf("%-44s %10s %16s\n", "page (data built by the page included)", "best s", "rate");
  for (const Program &p : kPrograms) {
    PageTiming timing = timePage(p.label, p.page, 3);
    double best = timing.bestSeconds;
    if (!timing.clean) {
      std::printf("%-44s did not compile or run cleanly\n", p.label);
      continue;
    }
    std::printf("%-44s %10.4f %10.3g %s/s\n", p.label, best, p.units / best, p.unit);
  }
  return 0;
}
