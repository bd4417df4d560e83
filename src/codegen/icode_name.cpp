#include <string>

#include "codegen/icode_file.h"
#include "core/configuration.h"
#include "core/context.h"

namespace {

// Where the extension starts (its "."), scanning back to the first "." or "/".
std::optional<std::size_t> extensionDot(std::string_view path) {
  std::size_t at = path.find_last_of("./");
  if (at == std::string_view::npos || path[at] == '/') return std::nullopt;
  return at;
}

std::optional<std::string_view> codePath(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return config ? config->codePath() : std::nullopt;
}

} // namespace

std::optional<std::string> icodeName(const RequestContext &ctx, std::string_view sourcePath,
                                     std::string_view extension) {
  std::optional<std::size_t> dot = extensionDot(sourcePath);
  if (!dot) return std::nullopt;
  std::string name;
  if (std::optional<std::string_view> directory = codePath(ctx)) {
    name = *directory;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name != "/") name += '/';
    // With code path "/code", "/a/b.kvx" becomes "/code/a/b." plus the extension. The dot found
    // above guarantees a non-slash character, so skip never exceeds it.
    std::size_t skip = sourcePath.find_first_not_of('/');
    name += sourcePath.substr(skip, *dot + 1 - skip);
  } else {
    name = sourcePath.substr(0, *dot + 1);
  }
  name += extension;
  return name;
}
