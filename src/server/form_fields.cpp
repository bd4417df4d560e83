#include "server/form_fields.h"

#include <cstring>

#include "core/pool.h"

Tuple *FormFields::tupleIn(Field *field) {
  if (field->value.type != ValueType::Tuple) {
    releaseValue(ctx_, field->value);
    newTupleValue(ctx_, field->value);
  }
  return field->value.tuple;
}

Field *FormFields::named(Tuple *t, Ident ident) {
  // The 0 is a placeholder, overwritten below once the new field's position is known.
  auto [at, inserted] = index_.try_emplace(Key{t, ident}, 0);
  if (!inserted) {
    Field *known = fieldAt(t, at->second);
    if (known && known->ident == ident) return known;
  }
  Field *field = appendField(ctx_, t, ident);
  // A position still holds if appending moves the field array, where a kept pointer would dangle.
  at->second = static_cast<std::int32_t>(field - t->fields);
  return field;
}

Field *FormFields::select(std::string_view name) {
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return nullptr;
  Tuple *tuple = root_;
  Field *field = nullptr;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view segment = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // For "a.b" the first pass selects a, and the second makes it a tuple before selecting b.
    if (field) tuple = tupleIn(field);
    field = segment.empty() ? appendField(ctx_, tuple, kNoIdent) : named(tuple, internIdent(ctx_, segment));
    if (dot == std::string_view::npos) return field;
    start = dot + 1;
  }
}

void FormFields::store(Field *field, const Value &value) {
  releaseValue(ctx_, field->value);
  field->value = value;
}

Value copiedString(RequestContext &ctx, std::string_view text) {
  char *bytes = static_cast<char *>(poolAlloc(ctx, text.size() + 1));
  // An empty view may have a null data pointer, which memcpy must not get.
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  return formString(bytes, text.size());
}
