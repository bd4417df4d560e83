// The cost of the request profiler on the page that calls a def 1000 times:
// the page's run without a profile and with one (built without the
// profiler, only the first). Prints the best of many runs in microseconds.
#include <cstdio>

#include "page_timing.h"
#if __has_include("core/profile.h")
#include "core/profile.h"
#define KORVEX_HAS_PROFILER 1
#endif

namespace {

constexpr char kCallsPage[] = "<html><body>\n<def square n><return n * n></def>\n"
                              "<let total = 0><for i = 0, i < 1000, i = i + 1><let total = total + square(i)></for>\n"
                              "<p>Sum of squares: <? total></p>\n</body></html>\n";
constexpr int kRounds = 3000;

void report(const char *label, const PreparePage &prepare = {}) {
  PageTiming t = timePage(label, kCallsPage, kRounds, prepare);
  std::printf("%-28s %8.1f us%s\n", label, t.bestSeconds * 1e6, t.clean ? "" : " (not clean)");
}

} // namespace

int main() {
  report("1000 calls, not profiled");
#ifdef KORVEX_HAS_PROFILER
  report("1000 calls, profiled", [](RequestContext &ctx) { startProfile(ctx, profileClock(), ProfileToolbar::Off); });
#endif
  report("1000 calls, not profiled");
  return 0;
}
