#include "core/form_fields.h"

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
  auto [at, inserted] = index_.try_emplace(Key{t, ident}, 0);
  if (!inserted) {
    Field *known = fieldAt(t, at->second);
    if (known && known->ident == ident) return known;
  }
  Field *field = appendField(ctx_, t, ident);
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
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  return formString(bytes, text.size());
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// "&" ends a name or a value; the entity "&amp;" counts as one "&".
std::size_t separatorLength(std::string_view rest) { return rest.starts_with("&amp;") ? 5 : 1; }

// value -> { "+" => blank | "%" hex hex => byte (but %0D dropped) | LF dropped | byte }
Value decodeValue(RequestContext &ctx, std::string_view raw) {
  char *out = static_cast<char *>(poolAlloc(ctx, raw.size() + 1));
  std::size_t n = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out[n++] = ' ';
    } else if (c == '%' && i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2])) {
      char byte = static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      if (byte != '\r') out[n++] = byte;
      i += 2;
    } else if (c != '\n') {
      out[n++] = c;
    }
  }
  out[n] = '\0';
  return formString(out, n);
}

} // namespace

// fields -> { "=" | "." | LF | separator | name ["=" value [";"]] }
// name   -> bytes up to "=" or "&", dots included (FormFields::select)
// value  -> bytes up to ";" or "&"
void decodeUrlEncoded(FormFields &fields, std::string_view input) {
  std::size_t at = 0;
  while (at < input.size()) {
    char c = input[at];
    if (c == '=' || c == '.' || c == '\n') {
      ++at;
      continue;
    }
    if (c == '&') {
      at += separatorLength(input.substr(at));
      continue;
    }
    std::size_t nameEnd = std::min(input.find_first_of("=&", at), input.size());
    Field *field = fields.select(input.substr(at, nameEnd - at));
    at = nameEnd;
    std::string_view raw;
    if (at < input.size() && input[at] == '=') {
      std::size_t valueEnd = std::min(input.find_first_of(";&", ++at), input.size());
      raw = input.substr(at, valueEnd - at);
      at = valueEnd;
      if (at < input.size() && input[at] == ';') ++at;
    }
    if (field) fields.store(field, decodeValue(fields.context(), raw));
  }
}
