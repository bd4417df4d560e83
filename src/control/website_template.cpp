#include "control/website_template.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// Moves an existing `target` to target.bak; false when that did not happen.
bool moveAside(const fs::path &target) {
  fs::path backup = target;
  backup += ".bak";
  std::error_code error;
  if (fs::exists(fs::symlink_status(backup, error))) return false;
  fs::rename(target, backup, error);
  return !error;
}

void copyTemplateFile(const fs::path &source, const fs::path &target) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error)) && !moveAside(target)) return;
  fs::copy_file(source, target, fs::copy_options::none, error);
}

void copyEntries(const fs::path &from, const fs::path &to) {
  std::error_code error;
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry &entry = *it;
    fs::path target = to / entry.path().filename();
    std::error_code ignored; // a failed entry does not end the walk
    if (entry.is_directory(ignored)) {
      fs::create_directory(target, ignored);
      copyEntries(entry.path(), target);
    } else {
      copyTemplateFile(entry.path(), target);
    }
  }
}

// True when `inner` is `outer` or lies below it.
bool isWithin(const fs::path &inner, const fs::path &outer) {
  auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outerEnd == outer.end();
}

} // namespace

void copyWebsiteTemplate(const fs::path &from, const fs::path &to) {
  // Copying the template into itself would never end.
  std::error_code error;
  fs::path source = fs::weakly_canonical(from, error);
  fs::path target = fs::weakly_canonical(to, error);
  if (error || isWithin(target, source)) return;
  copyEntries(source, target);
}
