#include "debug/debug_files.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/configuration.h"
#include "debug/debug_window.h"

namespace fs = std::filesystem;

namespace {

struct RememberedDirectories {
  std::mutex lock;
  std::vector<fs::path> directories;
};

RememberedDirectories &remembered() {
  static RememberedDirectories known;
  return known;
}

// The path with its links resolved, as far as it exists.
fs::path resolved(const fs::path &path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? path.lexically_normal() : real;
}

bool isInside(const fs::path &file, const fs::path &directory) {
  auto [end, at] = std::mismatch(directory.begin(), directory.end(), file.begin(), file.end());
  // A trailing "/" leaves an empty last element.
  return end == directory.end() || (std::next(end) == directory.end() && end->empty());
}

} // namespace

void rememberDebugDirectory(const std::string &directory) {
  fs::path real = resolved(directory);
  RememberedDirectories &known = remembered();
  std::lock_guard guard(known.lock);
  if (std::find(known.directories.begin(), known.directories.end(), real) == known.directories.end())
    known.directories.push_back(real);
}

bool isDebugFile(const Configuration &config, const std::string &filePath) {
  std::string_view name = std::string_view(filePath).substr(filePath.rfind('/') + 1);
  if (name.starts_with(kDebugWindowOutputPrefix) || name.starts_with(kDebugWindowErrorPrefix)) return true;
  std::optional<std::string_view> configured = config.text(Option::Debugdir);
  RememberedDirectories &known = remembered();
  std::lock_guard guard(known.lock);
  if ((!configured || configured->empty()) && known.directories.empty()) return false;
  fs::path file = resolved(filePath);
  if (configured && !configured->empty() && isInside(file, resolved(std::string(*configured)))) return true;
  return std::any_of(known.directories.begin(), known.directories.end(),
                     [&](const fs::path &directory) { return isInside(file, directory); });
}
