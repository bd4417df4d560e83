// Values built by hand in a request context: texts copied into the request's
// pool, fields added by name, tuples that no value holds; and a request
// fixture with these builders bound to its own context.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/idents.h"
#include "core/value.h"
#include "support/request_fixture.h"

// A String value of `text`, the bytes copied into the request's pool.
inline Value textValue(RequestContext &ctx, std::string_view text, std::uint8_t flags = 0) {
  StringRef s = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  return stringValue(s.bytes, s.length, flags);
}

// A new last field of `t` named `name`, or positional when `name` is null.
inline Field &addField(RequestContext &ctx, Tuple *t, const char *name) {
  return *appendField(ctx, t, name ? internIdent(ctx, name) : kNoIdent);
}
inline Field &addField(RequestContext &ctx, Tuple *t, const char *name, const Value &v) {
  Field &f = addField(ctx, t, name);
  f.value = v;
  return f;
}

// A new empty tuple that no value holds; its reference count is 1.
inline Tuple *looseTuple(RequestContext &ctx) {
  Value holder;
  return newTupleValue(ctx, holder);
}

// `inner` shared into a new last field of `t`: its reference count goes up.
inline void addTuple(RequestContext &ctx, Tuple *t, const char *name, Tuple *inner) {
  ++inner->refCount;
  addField(ctx, t, name, tupleValue(inner));
}

struct TupleFixture : RequestFixture {
  Tuple *tuple() { return looseTuple(context()); }
  void add(Tuple *t, const char *name, const Value &v) { addField(context(), t, name, v); }
  void addTuple(Tuple *t, const char *name, Tuple *inner) { ::addTuple(context(), t, name, inner); }
  Value text(std::string_view s) { return textValue(context(), s); }
};
