// Arbitrary bytes as a format string, applied to a few values (Integer,
// Real, String, Boolean, Null, Error, a list with a Null, a record with a
// nested tuple, a tuple inside itself): every run must end with output or a
// clean error.
#include <cstdint>
#include <string>

#include "codegen/code_unit.h"
#include "codegen/code_writer.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "main_run.h"

namespace {

constexpr std::int64_t kMemoryLimit = 32 << 20;
constexpr std::size_t kLongestFormat = 4096;

// A null name gives a field without an identifier, as for the list's first two elements.
Field *add(RequestContext &ctx, Tuple *t, const char *name, const Value &v) {
  Field *f = appendField(ctx, t, name ? internIdent(ctx, name) : kNoIdent);
  f->value = v;
  return f;
}

Value newTuple(RequestContext &ctx) {
  Value v;
  newTupleValue(ctx, v);
  return v;
}

void addValues(RequestContext &ctx, Tuple *gl) {
  // Static, so the bytes outlast this call, since the string values are built from a pointer to
  // them. The length passed for v2 leaves out the closing NUL, giving 10 bytes; the list's "x"
  // takes the first 3, "a<b".
  static char text[] = "a<b c\"&'\\\n";
  add(ctx, gl, "v0", integerValue(-42));
  add(ctx, gl, "v1", realValue(2.5e300));
  add(ctx, gl, "v2", stringValue(text, sizeof text - 1));
  add(ctx, gl, "v3", booleanValue(true));
  add(ctx, gl, "v4", nullValue());
  add(ctx, gl, "v5", errorValue());
  Value list = newTuple(ctx);
  add(ctx, list.tuple, nullptr, integerValue(1));
  add(ctx, list.tuple, nullptr, nullValue());
  add(ctx, list.tuple, "x", stringValue(text, 3));
  add(ctx, gl, "v6", list);
  Value record = newTuple(ctx);
  add(ctx, record.tuple, "a", realValue(1.5));
  // The list is held twice, by v6 and by the record's "b", so its count is raised by hand; add
  // only assigns the value.
  ++list.tuple->refCount;
  add(ctx, record.tuple, "b", list);
  add(ctx, gl, "v7", record);
  Value cycle = newTuple(ctx);
  // One holder is the tuple's own field "me", the other is v8.
  ++cycle.tuple->refCount;
  add(ctx, cycle.tuple, "me", cycle);
  add(ctx, gl, "v8", cycle);
}

// Must match the names v0 to v8 that addValues enters, because printWith builds the name from the
// index.
constexpr int kValues = 9;

void printWith(const std::uint8_t *data, std::size_t size, int which) {
  auto ctx = createContext();
  setPoolLimit(*ctx, kMemoryLimit);
  std::string collected;
  useCollectingSink(*ctx, collected);
  addValues(*ctx, interpState(*ctx).globalScope.tuple);
  CodeUnit &unit = *newCodeUnit(*ctx);
  std::string name = "v" + std::to_string(which);
  emitWordOp(*ctx, unit, Op::LOAD_VAR, idGl);
  emitWordOp(*ctx, unit, Op::LOAD_FIELD, internIdent(*ctx, name.c_str(), name.size()));
  emitStringConstant(*ctx, unit, reinterpret_cast<const char *>(data), static_cast<std::uint32_t>(size));
  emitOp(*ctx, unit, Op::PRINT_FORMATTED);
  emitOp(*ctx, unit, Op::END);
  runAsMainAndDrop(std::move(ctx), unit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kLongestFormat) return 0;
  for (int which = 0; which < kValues; ++which) printWith(data, size, which);
  return 0;
}
