// Writing a unit as an icode file (layout in icode_format.h). The file is
// built in memory, written under a temporary name and renamed into place, so
// a failed write never leaves half a file where a loader would find it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codegen/code_unit.h"
#include "codegen/icode_file.h"
#include "codegen/icode_format.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/idents.h"
#include "core/messages.h"
#include "core/positions.h"
#include "core/replacement_file.h"

namespace {

// Growing buffer for the file image. Numbers go in byte by byte, low byte first, so the result
// does not depend on the host's byte order. Padding counts from the buffer's start, and zerosTo
// never shrinks it.
struct FileBytes {
  std::string bytes;
  void u8(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void u16(std::uint32_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void raw(const void *p, std::size_t n) { bytes.append(static_cast<const char *>(p), n); }
  void zerosTo(std::size_t size) {
    if (bytes.size() < size) bytes.append(size - bytes.size(), '\0');
  }
  // Rounds up to a multiple of 8: 13 bytes grow to 16, while 16 stay as they are.
  void alignTo8() { zerosTo((bytes.size() + 7) & ~std::size_t{7}); }
};

// Looks up the time of a real file only when it is still 0 and keeps it in the SourceFile, so a
// later call needs no second stat. If stat fails, 0 is recorded.
std::uint32_t recordedModTime(SourceFile &file) {
  if (file.kind == SourceKind::File && file.modTime == 0) {
    struct stat st;
    if (stat(file.fileName, &st) == 0) file.modTime = st.st_mtime;
  }
  return static_cast<std::uint32_t>(file.modTime);
}

void writeHeader(FileBytes &out, const CodeUnit &unit, std::uint32_t positionCount) {
  out.u32(kIcodeMagic);
  out.u32(kIcodeVersion);
  out.u32(unit.length);
  out.u32(positionRecordSize(positionCount));
  out.u32(static_cast<std::uint32_t>(unit.initOffset));
  out.u32(static_cast<std::uint32_t>(unit.mainOffset));
  out.u32(static_cast<std::uint32_t>(unit.firstDefinition));
  out.u32(unit.slotCount);
  out.u32(unit.creationTime);
  // The linked unit's own time wins; the stored number serves when no unit is linked below.
  out.u32(unit.below ? unit.below->creationTime : unit.belowCreationTime);
}

void writeFileTable(RequestContext &ctx, FileBytes &out, const CodeUnit &unit) {
  auto count = static_cast<std::uint32_t>(ctx.sources->count);
  // A last file of 0, or one beyond the table, means up to the table's end.
  std::uint32_t last = unit.lastFile && unit.lastFile < count ? unit.lastFile : count;
  std::uint32_t first = unit.firstFile ? unit.firstFile : 1;
  // Keeps an empty range well formed: with 3 sources and firstFile 5, last is 3 and first becomes
  // 4, so the loop writes no record.
  if (first > last + 1) first = last + 1;
  out.u32(last);
  out.u32(first);
  std::string strings;
  // Strings collect in one block after the records, and each record holds an offset into it. The
  // terminating NUL is stored too; a null pointer becomes kNoString, which keeps it apart from an
  // empty string.
  auto addString = [&strings](const char *text) -> std::uint32_t {
    if (!text) return kNoString;
    auto offset = static_cast<std::uint32_t>(strings.size());
    strings.append(text, std::strlen(text) + 1);
    return offset;
  };
  for (std::uint32_t n = first; n <= last; ++n) {
    SourceFile &file = *sourceFile(ctx, static_cast<std::uint16_t>(n));
    out.u32(addString(file.includeName));
    out.u32(addString(file.fileName));
    out.u32(file.includeOnce ? 1 : 0);
    out.u32(static_cast<std::uint8_t>(file.kind));
    out.u32(recordedModTime(file));
  }
  out.u32(static_cast<std::uint32_t>(strings.size()));
  out.raw(strings.data(), strings.size());
  out.alignTo8();
}

// Every identifier of the request, from 1: a unit stacked on another refers
// to the lower unit's names too, and those must keep their spelling for a
// later request whose numbers differ.
bool writeIdentifiers(RequestContext &ctx, FileBytes &out) {
  const IdentTable &table = *ctx.idents;
  // The size word comes after the two 32-bit words written next, hence 8 bytes further on.
  std::size_t sizeAt = out.bytes.size() + 8;
  out.u32(static_cast<std::uint32_t>(table.count));
  out.u32(1);
  out.u32(0); // size, filled in below
  std::size_t start = out.bytes.size();
  for (std::size_t id = 1; id <= table.count; ++id) {
    const IdentEntry &entry = *table.entries[id];
    // The length field has 16 bits. Giving up here leaves the size word at 0, which does no harm
    // because the caller then stores nothing.
    if (entry.length > 0xffff) return false;
    out.u16(entry.nextInBucket);
    out.u16(entry.length);
    out.u16(entry.ident);
    out.raw(entry.spelling(), entry.length + 1);
    // Pads each record to an even size, counted from the start of the records: 6 bytes of numbers
    // plus a 4-letter name and its extra byte make 11, padded to 12.
    out.zerosTo(start + ((out.bytes.size() - start + 1) & ~std::size_t{1}));
  }
  auto size = static_cast<std::uint32_t>(out.bytes.size() - start);
  for (int i = 0; i < 4; ++i) out.bytes[sizeAt + i] = static_cast<char>(size >> (8 * i));
  return true;
}

// Writes the used entries, 12 bytes each, then zeros up to positionRecordSize, the same size
// writeHeader announced. Both must be given the same count.
void writePositions(FileBytes &out, const PositionTable &table) {
  std::size_t start = out.bytes.size();
  out.u32(table.count);
  out.u32(table.capacity);
  for (std::uint32_t i = 0; i < table.count; ++i) {
    out.u32(table.entries[i].codeOffset);
    out.u32(table.entries[i].sourcePos);
    out.u32(table.entries[i].file);
  }
  out.zerosTo(start + positionRecordSize(table.count));
}

// Creates the directories of fileName below the code path one by one.
void makeDirectoriesBelowCodePath(const RequestContext &ctx, const std::string &fileName) {
  const Configuration *config = ctx.env->configuration;
  std::optional<std::string_view> codePath = config ? config->codePath() : std::nullopt;
  if (!codePath) return;
  std::string base(*codePath);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A matching prefix is not enough: with base "/code", "/codex/a" must not count as below it. A
  // base of "/" already ends in the slash.
  if (fileName.compare(0, base.size(), base) != 0 || fileName.size() <= base.size() ||
      (fileName[base.size()] != '/' && base != "/"))
    return;
  // For "/code/a/b.x" the search starts behind "/code/", so only "/code/a" is made. Results of
  // mkdir are ignored because a directory may already exist; a real failure shows when the file is
  // opened again.
  for (std::size_t slash = fileName.find('/', base.size() + 1); slash != std::string::npos;
       slash = fileName.find('/', slash + 1))
    mkdir(fileName.substr(0, slash).c_str(), 0777);
}

// Tries the file first and creates directories only if it cannot be opened, so the usual case
// costs no mkdir calls. Once the first attempt has opened, its commit decides the result. The
// inner block ends that attempt before the second begins.
bool storeFile(const RequestContext &ctx, const std::string &fileName, const std::string &bytes) {
  {
    ReplacementFile out(fileName);
    if (out) {
      std::fwrite(bytes.data(), 1, bytes.size(), out.get());
      return out.commit();
    }
  }
  makeDirectoriesBelowCodePath(ctx, fileName);
  ReplacementFile out(fileName);
  if (out) std::fwrite(bytes.data(), 1, bytes.size(), out.get());
  return out.commit();
}

} // namespace

void writeIcode(RequestContext &ctx, CodeUnit &unit, const char *fileName) {
  // Fetched before anything is written, since the header needs the number of positions although
  // the records themselves come last.
  const PositionTable &positions = *unitPositions(ctx, unit);
  FileBytes out;
  writeHeader(out, unit, positions.count);
  writeFileTable(ctx, out, unit);
  out.raw(unit.code, unit.length);
  out.alignTo8();
  bool complete = writeIdentifiers(ctx, out);
  writePositions(out, positions);
  if (!complete || !storeFile(ctx, fileName, out.bytes))
    addTextMessageWithInfo(ctx, kErrorWritingIcode, MessageClass::Fatal, kNoPosition, InfoClass::Text, fileName);
}
