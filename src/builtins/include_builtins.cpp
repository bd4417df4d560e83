// _includefilepreprocessed: whether a dynamic include file is ready to run.
#include <string>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "interp/dynamic_include.h"

namespace {

void builtinIncludeFilePreprocessed(RequestContext &ctx, int, StackSlot *args) {
  const Value &name = argument(ctx, args, 0, ValueType::String);
  // The name's bytes can be null, so an empty literal stands in for them.
  bool ready = includeFilePreprocessed(ctx, std::string(name.bytes ? name.bytes : "", name.length));
  // Released only after the lookup has copied the name's bytes.
  releaseArgument(ctx, args[0]);
  setResult(args, booleanValue(ready));
}

} // namespace

// registerGroup stops at the empty name, so a new entry must go before it.
extern const BuiltinEntry kIncludeBuiltins[] = {
    {"_includefilepreprocessed", builtinIncludeFilePreprocessed, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
