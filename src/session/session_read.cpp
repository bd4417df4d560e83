// Reading a session file. Every file is treated as hostile: the header, the
// identifier table and the data part are checked before anything of them is
// used, and the data part must be laid out exactly as the writer lays it out
// (each node where the depth-first walk expects it, each string where its
// node's strings begin). So a reference can only name the start of a node, a
// cycle of offsets is a cycle of tuples, and nothing is read outside the
// buffer. The tuples are built while checking; only a file that passes as a
// whole gets its names interned and becomes the scope's tuple.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "codegen/code_bytes.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "core/value.h"
#include "session/session_classes.h"
#include "session/session_file.h"
#include "session/session_format.h"

namespace {

// Loaded tuples are never released during the request.
constexpr std::uint32_t kLoadedRefCount = 1000000;

// Sequential reads that never ask for more than the file holds, through a
// buffer: the identifier table comes in many small pieces. An image in
// memory is read as a file whose bytes are all in the buffer already.
class FileReader {
public:
  explicit FileReader(std::span<const std::uint8_t> image)
      : next_(reinterpret_cast<const char *>(image.data())), end_(next_ + image.size()) {}
  explicit FileReader(int fd) : fd_(fd) {
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && at <= st.st_size)
      remaining_ = static_cast<std::uint64_t>(st.st_size - at);
  }
  std::uint64_t remaining() const { return remaining_ + (end_ - next_); }
  bool read(void *target, std::uint64_t n) {
    if (n > remaining()) return false;
    auto *out = static_cast<char *>(target);
    while (n > 0) {
      if (next_ == end_) {
        // Large pieces go straight to their place.
        if (n >= sizeof buffer_) return readFile(out, n);
        std::uint64_t fill = std::min<std::uint64_t>(remaining_, sizeof buffer_);
        if (!readFile(buffer_, fill)) return false;
        next_ = buffer_;
        end_ = buffer_ + fill;
      }
      std::uint64_t piece = std::min<std::uint64_t>(n, end_ - next_);
      std::memcpy(out, next_, piece);
      next_ += piece;
      out += piece;
      n -= piece;
    }
    return true;
  }

private:
  bool readFile(char *out, std::uint64_t n) {
    for (std::uint64_t done = 0; done < n;) {
      ssize_t got = ::read(fd_, out + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    remaining_ -= n;
    return true;
  }

  int fd_ = -1;
  std::uint64_t remaining_ = 0; // in the file, behind the buffer
  char buffer_[16384];
  const char *next_ = buffer_, *end_ = buffer_;
};

struct Header {
  std::uint32_t identCount;
  std::uint32_t dataSize;
  std::string_view clientAddress;
  std::string_view appKey;
};

// A zero-terminated text inside a header field, or none.
bool headerText(const std::uint8_t *field, std::string_view &text) {
  const void *end = std::memchr(field, 0, kHeaderTextSize);
  if (!end) return false;
  text = std::string_view(reinterpret_cast<const char *>(field), static_cast<const std::uint8_t *>(end) - field);
  return true;
}

// The writer's identifiers in increasing number, each with its spelling and,
// once interned, its number in this request.
struct StoredIdents {
  struct Entry {
    Ident number;
    Ident current;
    std::string spelling;
  };
  std::vector<Entry> entries;

  const Entry *find(std::uint32_t number) const {
    auto at = std::lower_bound(entries.begin(), entries.end(), number,
                               [](const Entry &e, std::uint32_t n) { return e.number < n; });
    return at != entries.end() && at->number == number ? &*at : nullptr;
  }
  // This request's number for a writer's number; 0 stays 0.
  Ident current(Ident number) const {
    const Entry *e = number ? find(number) : nullptr;
    return e ? e->current : kNoIdent;
  }
};

// Entries in increasing number, none above the writer's count, ending with
// number 0 and length 0.
bool readIdentTable(FileReader &in, std::uint32_t identCount, StoredIdents &idents) {
  std::uint32_t previous = 0;
  for (;;) {
    std::uint8_t head[kIdentEntryHead];
    if (!in.read(head, sizeof head)) return false;
    Ident number = readU16(head);
    std::uint16_t length = readU16(head + 2);
    if (number == kNoIdent) return length == 0;
    if (number <= previous || number > identCount) return false;
    std::string spelling(length, '\0');
    if (!in.read(spelling.data(), length)) return false;
    idents.entries.push_back({number, kNoIdent, std::move(spelling)});
    previous = number;
  }
}

// Builds the tuples of a data part, checking its layout as it goes.
class Loader {
public:
  Loader(RequestContext &ctx, const std::uint8_t *data, std::uint32_t size, const StoredIdents &idents)
      : ctx_(ctx), data_(data), size_(size), idents_(idents) {}

  // The root tuple, or null when the data part does not hold together.
  Tuple *load() {
    if (!enter(0)) return nullptr;
    while (!stack_.empty()) {
      Frame &frame = stack_.back();
      if (frame.next >= frame.tuple->count) {
        stack_.pop_back();
        continue;
      }
      Field &field = frame.tuple->fields[frame.next++];
      if (field.value.type != ValueType::Tuple && field.value.type != ValueType::Closure) continue;
      if (!link(field.value)) return nullptr;
    }
    return running_ == size_ ? built_.front().tuple : nullptr;
  }

  // Once the names are interned: fields and classes in this request's terms.
  void finish() {
    for (const Built &node : built_) {
      for (std::int32_t i = 0; i < node.tuple->count; ++i) {
        Field &field = node.tuple->fields[i];
        field.ident = idents_.current(field.ident);
      }
      node.tuple->classRef = resolveStoredClass(ctx_, idents_.current(node.writerClass));
    }
  }

private:
  struct Built {
    Tuple *tuple;
    Ident writerClass;
  };
  struct Frame {
    Tuple *tuple;
    std::int32_t next;
  };

  // A reference names a node already built, or the node that comes next.
  bool link(Value &v) {
    std::uint64_t target = v.payload; // the offset, held here since the node was read
    auto known = nodes_.find(target);
    if (known != nodes_.end()) {
      v.tuple = known->second;
      return true;
    }
    if (target != running_ || !enter(running_)) return false;
    v.tuple = built_.back().tuple;
    return true;
  }

  bool knownIdent(std::uint32_t number) const { return idents_.find(number) != nullptr; }

  bool enter(std::uint64_t offset) {
    if (offset != running_ || offset + kNodeSize > size_) return false;
    const std::uint8_t *node = data_ + offset;
    std::int32_t count = readI32(node + kNodeCount);
    std::uint32_t writerClass = readU32(node + kNodeClass);
    if (count < 0 || readU32(node + kNodeFields) != offset + kNodeSize || !knownIdent(writerClass)) return false;
    std::uint64_t stringAt = offset + kNodeSize + std::uint64_t{kFieldRecordSize} * static_cast<std::uint32_t>(count);
    if (stringAt > size_) return false;
    Tuple *t = newTuple(ctx_, count);
    t->count = count;
    t->refCount = kLoadedRefCount;
    for (std::int32_t i = 0; i < count; ++i)
      if (!readField(node + kNodeSize + kFieldRecordSize * i, t->fields[i], stringAt)) return false;
    std::uint64_t end = roundUpTo8(stringAt);
    if (end > size_) return false;
    running_ = end;
    nodes_.emplace(offset, t);
    built_.push_back({t, static_cast<Ident>(writerClass)});
    stack_.push_back({t, 0});
    return true;
  }

  bool readField(const std::uint8_t *record, Field &field, std::uint64_t &stringAt) {
    std::uint8_t type = record[kFieldType];
    std::uint16_t ident = readU16(record + kFieldIdent);
    if (type >= kValueTypeCount || (ident != kNoIdent && !knownIdent(ident))) return false;
    field.ident = ident;
    std::memcpy(field.spare, record + kFieldSpare, sizeof field.spare);
    Value &v = field.value;
    v = makeValue(static_cast<ValueType>(type));
    v.flags = record[kFieldFlags] & (kTemporary | kReadOnly);
    std::uint32_t word0 = readU32(record + kFieldPayload0), word1 = readU32(record + kFieldPayload1);
    switch (v.type) {
    case ValueType::Integer:
      v.integer = static_cast<std::int32_t>(word0);
      return true;
    case ValueType::Boolean:
      v.integer = static_cast<std::int32_t>(word0);
      return word0 <= 1;
    case ValueType::Real:
      v.payload = word0 | std::uint64_t{word1} << 32;
      return true;
    case ValueType::String:
      return readString(v, word0, word1, stringAt);
    case ValueType::Tuple:
    case ValueType::Closure:
      v.payload = word0; // resolved by link(); a closure's code means nothing here
      return true;
    default:
      return true;
    }
  }

  // The string's bytes begin where the node's previous string ended and end
  // with a zero byte inside the data part.
  bool readString(Value &v, std::uint32_t offset, std::uint32_t length, std::uint64_t &stringAt) {
    if (offset != stringAt || length > kMaxStringLength) return false;
    std::uint64_t end = stringAt + length + 1;
    if (end > size_ || data_[stringAt + length] != 0) return false;
    v.bytes = reinterpret_cast<char *>(const_cast<std::uint8_t *>(data_ + stringAt));
    v.length = length;
    stringAt = end;
    return true;
  }

  RequestContext &ctx_;
  const std::uint8_t *data_;
  std::uint64_t size_;
  const StoredIdents &idents_;
  std::uint64_t running_ = 0; // where the next new node must begin
  std::unordered_map<std::uint64_t, Tuple *> nodes_;
  std::vector<Built> built_;
  std::vector<Frame> stack_;
};

SessionRead readHeader(FileReader &in, Header &header, std::uint8_t (&bytes)[kSessionHeaderSize]) {
  std::uint64_t available = in.remaining();
  if (available < kSessionHeaderSize) {
    if (available < 4 || !in.read(bytes, available)) return SessionRead::NotSessionFile;
    return readU32(bytes) == kSessionMagic ? SessionRead::Damaged : SessionRead::NotSessionFile;
  }
  if (!in.read(bytes, kSessionHeaderSize)) return SessionRead::Damaged;
  if (readU32(bytes + kHeaderMagic) != kSessionMagic) return SessionRead::NotSessionFile;
  header.identCount = readU32(bytes + kHeaderIdentCount);
  header.dataSize = readU32(bytes + kHeaderDataSize);
  if (!headerText(bytes + kHeaderClientAddress, header.clientAddress) ||
      !headerText(bytes + kHeaderAppKey, header.appKey))
    return SessionRead::Damaged;
  return SessionRead::Loaded;
}

void checkOrigin(RequestContext &ctx, const Header &header, std::string_view appKey) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  if (config && config->on(Option::Sessionipcheck)) {
    std::string_view current = ctx.env->clientAddress;
    if (header.clientAddress != current) runtimeError(ctx, kSessionWrongAddress);
  }
  if (header.appKey != appKey) runtimeError(ctx, kSessionWrongApplication);
}

// Interns the stored spellings, unless that would overfill the request's
// table (which would end the request).
bool internStoredIdents(RequestContext &ctx, StoredIdents &idents) {
  if (ctx.idents->count + idents.entries.size() > kLastIdent) {
    std::size_t added = 0;
    for (const auto &entry : idents.entries)
      if (!findIdent(ctx, entry.spelling.data(), entry.spelling.size())) ++added;
    if (ctx.idents->count + added > kLastIdent) return false;
  }
  for (auto &entry : idents.entries) entry.current = internIdent(ctx, entry.spelling.data(), entry.spelling.size());
  return true;
}

} // namespace

namespace {

SessionRead readImage(RequestContext &ctx, FileReader &in, Value &scope, std::string_view appKey) {
  Header header{};
  std::uint8_t headerBytes[kSessionHeaderSize];
  if (SessionRead r = readHeader(in, header, headerBytes); r != SessionRead::Loaded) return r;
  checkOrigin(ctx, header, appKey);

  StoredIdents idents;
  if (!readIdentTable(in, header.identCount, idents)) return SessionRead::Damaged;
  if (header.dataSize < kNodeSize || header.dataSize > in.remaining()) return SessionRead::Damaged;
  auto *data = static_cast<std::uint8_t *>(poolAlloc(ctx, header.dataSize));
  if (!in.read(data, header.dataSize)) return SessionRead::Damaged;

  Loader loader(ctx, data, header.dataSize, idents);
  Tuple *root = loader.load();
  if (!root || !internStoredIdents(ctx, idents)) return SessionRead::Damaged;
  loader.finish();
  scope.tuple = root;
  scope.length = 0;
  scope.type = ValueType::Tuple;
  return SessionRead::Loaded;
}

} // namespace

SessionRead readSessionFile(RequestContext &ctx, int fd, Value &scope, std::string_view appKey) {
  FileReader in(fd);
  return readImage(ctx, in, scope, appKey);
}

SessionRead readSessionImage(RequestContext &ctx, std::span<const std::uint8_t> image, Value &scope,
                             std::string_view appKey) {
  FileReader in(image);
  return readImage(ctx, in, scope, appKey);
}
