// Session files: writing and reading a session-sized tuple graph and a long
// list, through an in-memory file. Prints the image size and the rates.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "core/value.h"
#include "server/context_setup.h"
#include "session/session_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// `records` tuples of eight fields (strings, numbers, a nested tuple, a
// reference to a shared tuple), as a page keeps a shopping cart or a form.
Value recordGraph(RequestContext &ctx, int records) {
  // `common` is one tuple that each record refers to, so the graph has shared nodes and is not a
  // plain tree.
  Value root{}, shared{};
  Tuple *all = newTupleValue(ctx, root, records);
  Tuple *common = newTupleValue(ctx, shared);
  appendField(ctx, common, internIdent(ctx, "currency"))->value = integerValue(978);
  const char *names[] = {"id", "title", "price", "count", "note", "flag", "parts", "common"};
  // Names are interned once here and reused, so the record loop does no name lookups.
  Ident idents[8];
  for (int i = 0; i < 8; ++i) idents[i] = internIdent(ctx, names[i]);
  for (int r = 0; r < records; ++r) {
    // The record is created directly in the value of a new unnamed field of `all`, which was given
    // room for all records at the start.
    Tuple *t = newTupleValue(ctx, appendField(ctx, all, kNoIdent)->value, 8);
    std::string title = "article number " + std::to_string(r);
    StringRef text = dupString(ctx, title.data(), static_cast<std::uint32_t>(title.size()));
    // 56 is the exact length of the literal without its terminator; change both together. Each
    // record gets its own duplicate.
    StringRef note = dupString(ctx, "a somewhat longer note that a page keeps with the record", 56);
    appendField(ctx, t, idents[0])->value = integerValue(r);
    appendField(ctx, t, idents[1])->value = stringValue(text.bytes, text.length);
    appendField(ctx, t, idents[2])->value = realValue(r * 0.25);
    appendField(ctx, t, idents[3])->value = integerValue(r % 7);
    appendField(ctx, t, idents[4])->value = stringValue(note.bytes, note.length);
    appendField(ctx, t, idents[5])->value = booleanValue(r % 2);
    Tuple *parts = newTupleValue(ctx, appendField(ctx, t, idents[6])->value, 2);
    appendField(ctx, parts, kNoIdent)->value = integerValue(1);
    appendField(ctx, parts, kNoIdent)->value = integerValue(2);
    appendField(ctx, t, idents[7])->value = tupleValue(common);
  }
  return root;
}

// Builds a chain as deep as it is long: each tuple's only field holds the next tuple, and the last
// one is empty. A length of 200000 thus gives 200001 tuples nested in each other.
Value longList(RequestContext &ctx, int length) {
  Value root{};
  Tuple *t = newTupleValue(ctx, root, 1);
  Ident next = internIdent(ctx, "next");
  // The argument still uses the old `t`, the parent; only then does `t` move on to the new child.
  for (int i = 0; i < length; ++i) t = newTupleValue(ctx, appendField(ctx, t, next)->value, 1);
  return root;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// `n` goes to the builder, while `nodes` is the number of tuples that it yields; the caller must
// keep the two in step, as round count and tuple rates rest on `nodes`.
void measure(const char *what, Value (*build)(RequestContext &, int), int n, int nodes) {
  int fd = memfd_create("korvex-session-bench", 0);
  auto writer = createContext();
  Value root = build(*writer, n);
  // 202 tuples give 9900 rounds, 40002 give 49 and 200001 give 9; the minimum of 5 takes over
  // above 400000 tuples.
  const int rounds = std::max(5, 2000000 / nodes); // a second or so of work each
  double written = 0, read = 0;
  off_t size = 0;
  for (int i = 0; i < rounds; ++i) {
    // Truncating does not move the file offset, so the seek is needed too; without it the next
    // image would start behind a hole.
    if (ftruncate(fd, 0) != 0) return;
    lseek(fd, 0, SEEK_SET);
    auto start = Clock::now();
    if (!writeSessionFile(*writer, fd, root, "bench")) return;
    written += seconds(start);
    // The offset after writing serves as the image size; the second seek then rewinds for the
    // reader.
    size = lseek(fd, 0, SEEK_CUR);
    lseek(fd, 0, SEEK_SET);
    // Reading starts from a fresh context each round, created before the clock restarts and
    // destroyed after it is read, so neither step is timed. The writer's context stays, since it
    // holds the graph.
    auto reader = createContext();
    Value scope = nullValue();
    start = Clock::now();
    if (readSessionFile(*reader, fd, scope, "bench") != SessionRead::Loaded) return;
    read += seconds(start);
    destroyContext(std::move(reader));
  }
  double mb = static_cast<double>(size) / 1e6;
  std::printf("%-28s %9.2f MB  write %8.1f MB/s %10.0f tuples/s  read %8.1f MB/s %10.0f tuples/s\n", what, mb,
              mb * rounds / written, nodes * rounds / written, mb * rounds / read, nodes * rounds / read);
  destroyContext(std::move(writer));
  close(fd);
}

} // namespace

int main() {
  // Tuples: the root, the shared one, and two per record (the record and its `parts`), so 202
  // here. The shared tuple counts once however many records refer to it.
  measure("100 records (a session)", recordGraph, 100, 1 + 1 + 200);
  measure("20000 records", recordGraph, 20000, 1 + 1 + 40000);
  measure("list of 200000 tuples", longList, 200000, 200001);
  return 0;
}
