// Loading an icode file (layout in icode_format.h). Every section is read and
// checked before anything reaches the request's tables, so a refused file
// leaves the request as it was; sizes are checked against the file's real
// size before anything is allocated for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/icode_file.h"
#include "codegen/icode_format.h"
#include "core/context.h"
#include "core/file_cache.h"
#include "core/idents.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/positions.h"

namespace {

// A regular file read at a cursor that never passes its size. Files of
// ordinary size come whole from the icode cache, which reads them only when
// they changed: a load reads many small pieces.
class InputFile {
public:
  explicit InputFile(const char *name) {
    CachedFileBytes whole = cachedFileBytes(name);
    modified_ = whole.modified;
    if (whole.bytes) {
      bytes_ = std::move(whole.bytes);
      size_ = bytes_->size();
      return;
    }
    if (!whole.regular) return;
    // Too large to keep, or unreadable: read piece by piece.
    fd_ = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      size_ = static_cast<std::uint64_t>(st.st_size);
      modified_ = fileTimeOf(st);
    }
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  bool isOpen() const { return bytes_ || fd_ >= 0; }
  FileTime modified() const { return modified_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return size_ - position_; }

  // All or nothing: the cursor moves only after the full n bytes have arrived. With 3 bytes left,
  // a read of 4 returns false and position_ stays.
  bool read(void *target, std::uint64_t n) {
    if (n > remaining()) return false;
    if (bytes_) {
      if (n) std::memcpy(target, bytes_->data() + position_, n);
    } else if (!preadAll(static_cast<char *>(target), n, position_)) {
      return false;
    }
    position_ += n;
    return true;
  }
  bool readU32(std::uint32_t &v) {
    std::uint8_t bytes[4];
    if (!read(bytes, 4)) return false;
    v = readU32FromBytes(bytes);
    return true;
  }
  bool readBytes(std::vector<std::uint8_t> &out, std::uint64_t n) {
    if (n > remaining()) return false;
    out.resize(n);
    // An empty vector's data() may be null, so nothing is read for n = 0.
    return n == 0 || read(out.data(), n);
  }
  bool seek(std::uint64_t at) {
    if (at > size_) return false;
    position_ = at;
    return true;
  }
  // Moves up to the next multiple of 8: 41 becomes 48, 48 stays. It fails when the file ends
  // before the padding does.
  bool alignTo8() { return seek((position_ + 7) & ~std::uint64_t{7}); }

private:
  static std::uint32_t readU32FromBytes(const std::uint8_t *p) { return ::readU32(p); }
  bool preadAll(char *out, std::uint64_t n, std::uint64_t at) {
    for (std::uint64_t done = 0; done < n;) {
      ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  }
  std::shared_ptr<const std::string> bytes_;
  int fd_ = -1;
  FileTime modified_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

struct SourceRecord {
  std::uint32_t includeName, fileName, includeOnce, kind, modTime;
};

struct FileTable {
  std::uint32_t first = 1, last = 0;
  std::vector<SourceRecord> records;
  std::vector<std::uint8_t> strings;
  const char *text(std::uint32_t offset) const {
    return offset == kNoString ? nullptr : reinterpret_cast<const char *>(strings.data()) + offset;
  }
};

struct Spelling {
  std::uint32_t offset, length;
};

struct IdentSection {
  std::uint32_t first = 1, last = 0;
  std::vector<std::uint8_t> entries;
  std::vector<Spelling> spellings; // for first..last
  // Every name from first through this number is the seeded identifier of
  // the same number (core/idents.h); first - 1 while none is known to be.
  std::uint32_t seededThrough = 0;
};

// The identifier sections this thread read last, checked: a page loaded
// again, whose section is the same byte for byte, is neither walked nor
// compared with the seeded names again.
constexpr std::size_t kKnownSections = 8;
thread_local IdentSection knownSections[kKnownSections];
thread_local std::size_t nextKnownSection = 0;

// A number range [first, last] as the file states it: first from 1, last
// below 65536, possibly empty.
bool validRange(std::uint32_t first, std::uint32_t last) { return first >= 1 && last <= 0xffff && last + 1 >= first; }

bool validString(const FileTable &table, std::uint32_t offset, bool optional) {
  if (offset == kNoString) return optional;
  // The terminating NUL must lie inside the string area, as text() hands the bytes out as a C
  // string.
  return offset < table.strings.size() &&
         std::memchr(table.strings.data() + offset, 0, table.strings.size() - offset) != nullptr;
}

bool validKind(std::uint32_t kind) {
  switch (kind) {
  case ' ':
  case 'D':
  case 'F':
  case 'C':
  case 'P': return true;
  default: return false;
  }
}

bool readFileTable(InputFile &file, FileTable &table) {
  if (!file.readU32(table.last) || !file.readU32(table.first) || !validRange(table.first, table.last)) return false;
  // validRange has ensured that this does not wrap: 3 to 5 gives 3 records, and 1 to 0, an empty
  // range, gives 0.
  std::uint64_t count = table.last + 1 - table.first;
  if (count * kSourceRecordSize > file.remaining()) return false;
  table.records.resize(count);
  for (SourceRecord &r : table.records)
    if (!file.readU32(r.includeName) || !file.readU32(r.fileName) || !file.readU32(r.includeOnce) ||
        !file.readU32(r.kind) || !file.readU32(r.modTime))
      return false;
  std::uint32_t stringSize;
  if (!file.readU32(stringSize) || !file.readBytes(table.strings, stringSize) || !file.alignTo8()) return false;
  for (const SourceRecord &r : table.records)
    if (!validString(table, r.includeName, true) || !validString(table, r.fileName, false) || r.includeOnce > 1 ||
        !validKind(r.kind))
      return false;
  return true;
}

bool readCode(InputFile &file, const IcodeHeader &header, std::vector<std::uint8_t> &code) {
  return header.codeSize > 0 && file.readBytes(code, header.codeSize) && file.alignTo8();
}

// The checked identifier section of the file, kept among the known ones;
// null when it is malformed.
IdentSection *readIdentifiers(InputFile &file) {
  std::uint32_t first, last, size;
  std::vector<std::uint8_t> entries;
  if (!file.readU32(last) || !file.readU32(first) || !file.readU32(size) || !validRange(first, last) ||
      !file.readBytes(entries, size))
    return nullptr;
  for (IdentSection &known : knownSections)
    if (known.first == first && known.last == last && known.entries == entries) return &known;
  IdentSection &section = knownSections[nextKnownSection++ % kKnownSections];
  section = {first, last, std::move(entries), {}, first - 1};
  const std::uint8_t *bytes = section.entries.data();
  std::uint64_t at = 0;
  for (std::uint32_t number = first; number <= last; ++number) {
    std::uint32_t length = size - at < 6 ? 0 : readU16(bytes + at + 2);
    std::uint32_t entrySize = identEntrySize(length);
    if (size - at < 6 || readU16(bytes + at + 4) != number || entrySize > size - at || bytes[at + 6 + length] != 0) {
      section = {};
      return nullptr;
    }
    section.spellings.push_back({static_cast<std::uint32_t>(at + 6), length});
    at += entrySize;
  }
  if (at == size) return &section;
  section = {};
  return nullptr;
}

bool stackingAllows(const CodeState &state, const IcodeHeader &header, unsigned flags) {
  if (flags & kLoadAnyBase) return true;
  if (header.belowCreationTime != 0)
    return state.installed && state.installed->creationTime == header.belowCreationTime;
  return !state.installed || (flags & kLoadOnTop);
}

// Identifier numbers below the file's first one belong to the unit below.
bool lowerIdentsKnown(const RequestContext &ctx, const CodeUnit *below, std::uint32_t first) {
  if (first <= 1) return true;
  // A map includes an entry for 0, so its count must reach first, while the table's count need
  // only reach first - 1. For first = 501 that is 501 map entries, or 500 identifiers.
  if (below && below->identMap) return below->identMapCount >= first;
  return ctx.idents->count >= first - 1;
}

Ident *mapIdents(RequestContext &ctx, IdentSection &section, const CodeUnit *below) {
  auto *map = poolNew<Ident>(ctx, section.last + 1);
  map[0] = kNoIdent;
  for (std::uint32_t n = 1; n < section.first; ++n)
    map[n] = below && below->identMap ? below->identMap[n] : static_cast<Ident>(n);
  const std::size_t seeded = ctx.idents->seeded;
  for (std::uint32_t n = section.first; n <= section.last; ++n) {
    if (n <= section.seededThrough && n <= seeded) {
      map[n] = static_cast<Ident>(n);
      continue;
    }
    const Spelling &s = section.spellings[n - section.first];
    const char *spelling = reinterpret_cast<const char *>(section.entries.data()) + s.offset;
    // Every request numbers its predefined names and built-ins alike, so
    // most names already have the file's number here; the table holds no
    // two names that differ only in case.
    const char *same = n <= ctx.idents->count ? identText(ctx, static_cast<Ident>(n)) : nullptr;
    if (same && identLength(ctx, static_cast<Ident>(n)) == s.length && std::memcmp(same, spelling, s.length) == 0) {
      map[n] = static_cast<Ident>(n);
      if (n == section.seededThrough + 1 && n <= seeded) section.seededThrough = n;
    } else {
      map[n] = internIdent(ctx, spelling, s.length);
    }
  }
  return map;
}

std::uint16_t *mapSources(RequestContext &ctx, const FileTable &table, const CodeUnit *below) {
  auto *map = poolNew<std::uint16_t>(ctx, table.last + 1);
  map[0] = 0;
  for (std::uint32_t n = 1; n < table.first; ++n) {
    // 0 stands for an unknown source: a number that neither the lower unit's map nor the request's
    // table covers.
    if (below && below->fileMap) map[n] = n < below->fileMapCount ? below->fileMap[n] : 0;
    else map[n] = n <= ctx.sources->count ? static_cast<std::uint16_t>(n) : 0;
  }
  for (std::uint32_t n = table.first; n <= table.last; ++n) {
    const SourceRecord &r = table.records[n - table.first];
    std::uint16_t number =
        registerSource(ctx, table.text(r.fileName), table.text(r.includeName), static_cast<SourceKind>(r.kind));
    if (SourceFile *entry = sourceFile(ctx, number)) {
      // A modification time the request already has is kept, and includeOnce once set is not
      // cleared by the file.
      if (entry->modTime == 0) entry->modTime = r.modTime;
      entry->includeOnce = entry->includeOnce || r.includeOnce;
    }
    map[n] = number;
  }
  return map;
}

CodeUnit *refuse(CodeState &state, IcodeRefusal reason) {
  state.lastRefusal = reason;
  return nullptr;
}

CodeUnit *readError(RequestContext &ctx, const char *fileName) {
  addTextMessageWithInfo(ctx, kErrorReadingIcode, MessageClass::Error, kNoPosition, InfoClass::Text, fileName);
  return refuse(*ctx.code, IcodeRefusal::ReadError);
}

CodeUnit *newLoadedUnit(RequestContext &ctx, const IcodeHeader &header, const std::vector<std::uint8_t> &code,
                        const char *fileName) {
  auto *unit = poolNew<CodeUnit>(ctx);
  *unit = CodeUnit{};
  // The bytes are copied into the pool because the vector belongs to loadIcode and is gone when it
  // returns.
  unit->code = static_cast<std::uint8_t *>(poolDup(ctx, code.data(), code.size(), code.size()));
  unit->size = unit->length = header.codeSize;
  unit->initOffset = header.initOffset;
  unit->mainOffset = header.mainOffset;
  unit->firstDefinition = header.firstDefinition;
  unit->slotCount = static_cast<std::uint16_t>(header.slotCount);
  unit->creationTime = header.creationTime;
  unit->belowCreationTime = header.belowCreationTime;
  unit->fileName = poolStrdup(ctx, fileName);
  unit->below = ctx.code->installed;
  return unit;
}

} // namespace

void decodeIcodeHeader(const std::uint8_t bytes[kIcodeHeaderSize], IcodeHeader &header) {
  std::uint32_t words[10];
  for (int i = 0; i < 10; ++i) words[i] = readU32(bytes + 4 * i);
  header = {words[0],
            words[1],
            words[2],
            words[3],
            static_cast<std::int32_t>(words[4]),
            static_cast<std::int32_t>(words[5]),
            static_cast<std::int32_t>(words[6]),
            words[7],
            words[8],
            words[9]};
}

CodeUnit *loadIcode(RequestContext &ctx, const char *fileName, unsigned flags) {
  CodeState &state = *ctx.code;
  InputFile file(fileName);
  if (!file.isOpen()) return refuse(state, IcodeRefusal::CannotOpen);
  std::uint8_t headerBytes[kIcodeHeaderSize];
  if (!file.read(headerBytes, kIcodeHeaderSize)) return readError(ctx, fileName);
  IcodeHeader header;
  decodeIcodeHeader(headerBytes, header);
  if (header.magic != kIcodeMagic) return refuse(state, IcodeRefusal::NotIcode);
  if (header.version != kIcodeVersion) return refuse(state, IcodeRefusal::WrongVersion);
  if (!stackingAllows(state, header, flags)) return refuse(state, IcodeRefusal::Stacking);

  FileTable files;
  std::vector<std::uint8_t> code;
  IdentSection *idents = nullptr;
  if (!readFileTable(file, files) || !readCode(file, header, code) || !(idents = readIdentifiers(file)) ||
      header.slotCount > 0xffff || header.positionsSize < kPositionRecordHead ||
      header.positionsSize > file.remaining() || !lowerIdentsKnown(ctx, state.installed, idents->first))
    return readError(ctx, fileName);

  CodeUnit *unit = newLoadedUnit(ctx, header, code, fileName);
  unit->fileTime = file.modified();
  unit->positionsOffset = static_cast<std::uint32_t>(file.position());
  unit->positionsSize = header.positionsSize;
  unit->fileMap = mapSources(ctx, files, unit->below);
  unit->fileMapCount = files.last + 1;
  unit->firstFile = files.first <= files.last ? unit->fileMap[files.first] : 0;
  unit->lastFile = files.first <= files.last ? unit->fileMap[files.last] : 0;
  unit->identMap = mapIdents(ctx, *idents, unit->below);
  unit->identMapCount = idents->last + 1;
  unit->firstIdent = static_cast<Ident>(idents->first);
  unit->lastIdent = static_cast<Ident>(idents->last);
  if (!checkAndRenumberCode(*unit, unit->identMap, unit->identMapCount))
    addTextMessage(ctx, kInvalidTokenInInclude, MessageClass::Fatal, kNoPosition);
  state.lastRefusal = IcodeRefusal::None;
  return unit;
}

PositionTable *readIcodePositions(RequestContext &ctx, CodeUnit &unit) {
  if (!unit.fileName) return nullptr;
  InputFile file(unit.fileName);
  std::uint8_t headerBytes[kIcodeHeaderSize];
  std::vector<std::uint8_t> record;
  // Zeroed, so that a file that cannot be opened or is too short fails the magic test below.
  IcodeHeader header{};
  if (file.isOpen() && file.read(headerBytes, kIcodeHeaderSize)) decodeIcodeHeader(headerBytes, header);
  // The file must still be the one the unit came from.
  bool same = header.magic == kIcodeMagic && header.version == kIcodeVersion &&
              header.creationTime == unit.creationTime && header.codeSize == unit.length &&
              header.positionsSize == unit.positionsSize;
  if (!same || !file.seek(unit.positionsOffset) || !file.readBytes(record, unit.positionsSize)) {
    readError(ctx, unit.fileName);
    return nullptr;
  }
  std::uint32_t count = readU32(record.data());
  // Computed in 64 bits: for a count of 0x40000000 the product with 12 would wrap to 0 in 32 bits
  // and pass the test.
  if (static_cast<std::uint64_t>(count) * kPositionEntrySize + kPositionRecordHead > record.size()) {
    readError(ctx, unit.fileName);
    return nullptr;
  }
  auto *table = poolNew<PositionTable>(ctx);
  table->entries = poolNew<PositionEntry>(ctx, count ? count : 1);
  table->capacity = count;
  table->count = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t *e = record.data() + kPositionRecordHead + kPositionEntrySize * i;
    std::uint32_t offset = readU32(e), file = readU32(e + 8) & 0xffff;
    // Kept offsets rise strictly: of 10, 25, 25, 18, 40 the entries at 10, 25 and 40 stay. The
    // comparison is with the last kept entry, not the last one read.
    bool ascending = table->count == 0 || offset > table->entries[table->count - 1].codeOffset;
    if (offset >= unit.length || !ascending) continue; // an entry out of place is dropped
    // A file number beyond the unit's map becomes 0, as in mapSources.
    std::uint16_t mapped = file < unit.fileMapCount ? unit.fileMap[file] : 0;
    table->entries[table->count++] = {offset, readU32(e + 4), mapped};
  }
  return table;
}
