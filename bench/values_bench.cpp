// Request pool and tuple fields against the C library and the standard
// containers: pool allocation vs malloc/free, tuple field lookup and append
// vs a std::vector of fields. Prints the usual Google Benchmark table, then
// the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/pool.h"
#include "core/value.h"
#include "server/context_setup.h"

namespace {

// Also the length of `kSizes`, so `sizeAt` is valid for 0 to kBatch - 1 only.
constexpr int kBatch = 1000;      // allocations per iteration
constexpr int kFields = 8;        // fields of the looked-up tuple
constexpr int kAppends = 16;      // fields appended to a new tuple
// Idents count up from here, 101 to 108 for lookups and 101 to 116 for appends; they are plain
// numbers, so no interning enters the timings.
constexpr Ident kFirstIdent = 101;

// Sizes of 8..120 bytes, mixed, worked out before timing.
const std::vector<std::size_t> kSizes = [] {
  std::vector<std::size_t> sizes(kBatch);
  // Five sizes take turns, 8, 32, 56, 80 and 104 bytes, 200 of each: 56000 bytes per batch.
  for (int i = 0; i < kBatch; ++i) sizes[i] = 8 + (i * 24) % 120;
  return sizes;
}();
std::size_t sizeAt(int i) { return kSizes[i]; }

// --------------------------------------------------------------- allocation

void PoolAlloc(benchmark::State &state) {
  auto ctx = createContext();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto *p = static_cast<char *>(poolAlloc(*ctx, sizeAt(i)));
      // Touching the block and passing the pointer to DoNotOptimize keeps the compiler from
      // dropping the allocation; MallocFree does the same, so the two stay comparable.
      p[0] = 1;
      benchmark::DoNotOptimize(p);
    }
    // Inside the timed loop as the counterpart of the frees in MallocFree. It ends the life of all
    // blocks of the batch, so no pointer may be kept past it.
    resetPool(*ctx); // a request's memory goes in one step
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(PoolAlloc);

void MallocFree(benchmark::State &state) {
  std::vector<char *> blocks(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      blocks[i] = static_cast<char *>(std::malloc(sizeAt(i)));
      blocks[i][0] = 1;
      benchmark::DoNotOptimize(blocks[i]);
    }
    // Freed only after the whole batch, so 1000 blocks are live at once, just as in the pool.
    for (char *p : blocks) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(MallocFree);

// ------------------------------------------------------------------- lookup

void TupleFindField(benchmark::State &state) {
  auto ctx = createContext();
  Value holder;
  Tuple *t = newTupleValue(*ctx, holder, kFields);
  for (int i = 0; i < kFields; ++i) appendField(*ctx, t, kFirstIdent + i)->value = integerValue(i);
  for (auto _ : state) {
    // Each field is looked up once per pass, from first to last, so every lookup hits and the
    // figure averages over all positions.
    for (int i = 0; i < kFields; ++i) {
      Field *f = findField(t, kFirstIdent + i);
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(TupleFindField);

using VectorFields = std::vector<std::pair<Ident, Value>>;

// The baseline is a linear search over pairs: 4.5 comparisons on average for 8 fields, (1 + ... +
// 8) / 8.
void VectorFindField(benchmark::State &state) {
  VectorFields fields;
  for (int i = 0; i < kFields; ++i) fields.emplace_back(kFirstIdent + i, integerValue(i));
  for (auto _ : state) {
    for (int i = 0; i < kFields; ++i) {
      Ident wanted = kFirstIdent + i;
      auto it = std::find_if(fields.begin(), fields.end(), [&](const auto &f) { return f.first == wanted; });
      benchmark::DoNotOptimize(it);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(VectorFindField);

// ------------------------------------------------------------------- append

void TupleAppend(benchmark::State &state) {
  auto ctx = createContext();
  for (auto _ : state) {
    Value holder;
    Tuple *t = newTupleValue(*ctx, holder); // capacity 3, grows to 9 and 21
    for (int i = 0; i < kAppends; ++i) appendField(*ctx, t, kFirstIdent + i)->value = integerValue(i);
    benchmark::DoNotOptimize(t);
    // `t` and its field arrays are gone after this; the next pass makes a new holder and tuple.
    // The reset is timed, as the vector's destructor is in VectorAppend.
    resetPool(*ctx);
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(TupleAppend);

void VectorAppend(benchmark::State &state) {
  for (auto _ : state) {
    // No reserve, so the vector pays for its growth as the tuple does.
    VectorFields fields;
    for (int i = 0; i < kAppends; ++i) fields.emplace_back(kFirstIdent + i, integerValue(i));
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(VectorAppend);

// ------------------------------------------------------------------- ratios

// Keeps the time per iteration of every benchmark while printing as usual:
// the median when repetitions are asked for, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // The bare function name, without the suffixes for arguments or repetitions, so it matches
      // the names main passes to printRatio.
      const std::string &name = run.run_name.function_name;
      // Repetitions also yield other aggregates, such as the mean; only the median is kept. Single
      // runs go to `times`, where a later repetition overwrites an earlier one.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration)
        times[name] = run.GetAdjustedRealTime();
    }
    // The base class still prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark that has not run, which printRatio takes as no figure.
  double time(const std::string &name) const {
    if (auto m = medians.find(name); m != medians.end()) return m->second;
    auto t = times.find(name);
    return t == times.end() ? 0 : t->second;
  }

private:
  std::map<std::string, double> times, medians;
};

void printRatio(const RatioReporter &r, const char *ours, const char *theirs, const char *what) {
  double a = r.time(ours), b = r.time(theirs);
  // A benchmark filter on the command line can leave out either side; the line is then skipped,
  // which also avoids dividing by zero.
  if (a <= 0 || b <= 0) return;
  // Times are per iteration and both sides do the same number of operations in one, so their
  // quotient is the speed ratio: 10 ns against 25 ns prints 2.50x.
  std::printf("%-28s %-16s %6.2fx the speed of %s\n", what, ours, b / a, theirs);
}

} // namespace

int main(int argc, char **argv) {
  // Takes the library's own flags out of argv; whatever is left is unknown and ends the program
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  printRatio(reporter, "PoolAlloc", "MallocFree", "allocation (8..120 bytes)");
  printRatio(reporter, "TupleFindField", "VectorFindField", "field lookup (8 fields)");
  printRatio(reporter, "TupleAppend", "VectorAppend", "append 16 fields");
  benchmark::Shutdown();
  return 0;
}
