// json_encode(value) and json_decode(text): page values as JSON text and
// back (json_text.h says how each kind of value is written).
#include "builtins/arguments.h"
#include "builtins/families.h"
#include "builtins/json_text.h"
#include "core/pool.h"

namespace {

[[noreturn]] void jsonError(RequestContext &ctx, const char *function, const std::string &why) {
  builtinError(ctx, poolStrdup(ctx, (std::string(function) + ": " + why).c_str()));
}

void builtinJsonEncode(RequestContext &ctx, int count, StackSlot *args) {
  JsonEncoding json = encodeJson(ctx, args[0].value);
  if (!json.error.empty()) jsonError(ctx, "json_encode", json.error);
  releaseArguments(ctx, count, args, 0);
  setResult(args, newStringResult(ctx, json.text));
}

void builtinJsonDecode(RequestContext &ctx, int count, StackSlot *args) {
  JsonDecoding json = decodeJson(ctx, bytesOf(argument(ctx, args, 0, ValueType::String)));
  if (!json.error.empty()) jsonError(ctx, "json_decode", json.error);
  releaseArguments(ctx, count, args, 0);
  setResult(args, json.value);
}

} // namespace

extern const BuiltinEntry kJsonBuiltins[] = {
    {"json_encode", builtinJsonEncode, 1, 1, ""},
    {"json_decode", builtinJsonDecode, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
