// Installing a unit (its definitions, and its place under the next unit) and
// the currency check of the sources an icode file was built from.
#include <sys/stat.h>

#include <vector>

#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "codegen/icode_file.h"
#include "core/context.h"
#include "core/positions.h"

namespace {

// The header a link leads to, or -1. Links only lead forward, which also
// ends every chain.
std::int64_t follow(const CodeUnit &unit, std::int64_t header, std::uint32_t field) {
  std::uint32_t link = readU32(unit.code + header + field);
  if (link == kNoLink) return -1;
  std::int64_t next = header + static_cast<std::int32_t>(link);
  return next > header && next < unit.length ? next : -1;
}

// The file keeps a source's time in whole seconds: a copy with an older (or
// any other) time shows as a second other than the one recorded. A rewrite
// within the second of the compile keeps the second and shows only against
// the icode file's own time. That comparison is made only when the icode was
// written in the recorded second: a source dated ahead of the clock would
// otherwise be newer than every icode written for it, and compiled anew on
// every request.
bool sourceUnchanged(const struct stat &st, std::int64_t recorded, FileTime icode) {
  auto second = static_cast<std::uint32_t>(recorded);
  if (static_cast<std::uint32_t>(st.st_mtim.tv_sec) != second) return false;
  return static_cast<std::uint32_t>(icode.seconds) != second || fileTimeOf(st) <= icode;
}

bool isHeaderAt(const CodeUnit &unit, std::int64_t at) {
  return at >= 0 && at < unit.length && (isProcedureHeader(unit.code[at]) || isClassHeader(unit.code[at]));
}

} // namespace

void installUnit(RequestContext &ctx, CodeUnit &unit) {
  CodeState &state = *ctx.code;
  // Chains still to walk: the top level, then the member list of each class
  // met. A worklist, not recursion: nesting depth comes from the file; and
  // each header once, however many links lead to it.
  std::vector<std::int64_t> chains{unit.firstDefinition};
  std::vector<bool> entered(unit.length);
  while (!chains.empty()) {
    std::int64_t header = chains.back();
    chains.pop_back();
    for (; isHeaderAt(unit, header) && !entered[header];
         header = follow(unit, header, linkField(unit.code[header]))) {
      entered[header] = true;
      if (state.enterDefinition)
        state.enterDefinition(ctx, definitionName(unit.code + header), unit, static_cast<std::uint32_t>(header));
      if (isClassHeader(unit.code[header])) chains.push_back(follow(unit, header, kClassMembers));
    }
  }
  state.installed = &unit;
}

bool icodeCurrent(RequestContext &ctx, const CodeUnit &unit) {
  for (std::size_t n = unit.firstFile ? unit.firstFile : 1; n <= ctx.sources->count; ++n) {
    const SourceFile &file = *sourceFile(ctx, static_cast<std::uint16_t>(n));
    struct stat st;
    if (file.kind != SourceKind::File || stat(file.fileName, &st) != 0) continue;
    if (!sourceUnchanged(st, file.modTime, unit.fileTime)) return false;
  }
  return true;
}
