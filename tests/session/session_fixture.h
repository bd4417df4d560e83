// Session files between request contexts: each side is a request of its own
// (its own identifier table and pool), the file an in-memory file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codegen/code_bytes.h"
#include "core/abort.h"
#include "core/idents.h"
#include "core/value.h"
#include "session/session_file.h"
#include "session/session_format.h"
#include "session/session_store.h"
#include "support/request_fixture.h"
#include "support/tuple_builders.h"

using Bytes = std::vector<std::uint8_t>;

// A regular file in memory, closed with the object.
struct MemoryFile {
  int fd = memfd_create("korvex-session-test", 0);
  MemoryFile() = default;
  explicit MemoryFile(const Bytes &bytes) {
    if (!bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size());
    lseek(fd, 0, SEEK_SET);
  }
  ~MemoryFile() { ::close(fd); }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;
  Bytes contents() const {
    Bytes out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
    if (!out.empty()) (void)!pread(fd, out.data(), out.size(), 0);
    return out;
  }
};

inline Bytes writeImage(RequestContext &ctx, const Value &tuple, std::string_view key) {
  MemoryFile file;
  if (!writeSessionFile(ctx, file.fd, tuple, key)) return {};
  return file.contents();
}

inline SessionRead readImage(RequestContext &ctx, const Bytes &bytes, Value &scope, std::string_view key) {
  MemoryFile file(bytes);
  return readSessionFile(ctx, file.fd, scope, key);
}

// The fatal error or abort text that ended `run`, or "" when it returned.
inline std::string endingText(RequestFixture &request, const std::function<void()> &run) {
  try {
    run();
  } catch (const RequestAborted &) {
    std::string log = request.errorLog();
    const std::string lead = "korvex request exited: ";
    std::size_t at = log.rfind(lead);
    if (at == std::string::npos) return "(aborted without a log line)";
    std::string text = log.substr(at + lead.size());
    if (text.rfind("Fatal error ", 0) == 0) text = text.substr(std::strlen("Fatal error "));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  return "";
}

inline Ident name(RequestContext &ctx, const char *spelling) { return internIdent(ctx, spelling); }

// A tuple graph as text, in the request's own names: fields in order,
// strings with their bytes escaped, shared tuples and cycles as "#n" after
// their first appearance. Two graphs with the same text have the same shape,
// names and values.
class GraphText {
public:
  explicit GraphText(RequestContext &ctx) : ctx_(ctx) {}
  std::string of(const Value &v) {
    std::string out;
    value(v, out);
    return out;
  }

private:
  void value(const Value &v, std::string &out) {
    switch (v.type) {
    case ValueType::Error: out += "Error"; break;
    case ValueType::Null: out += "Null"; break;
    case ValueType::Integer: out += std::to_string(v.integer); break;
    case ValueType::Real: {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", v.real);
      out += text;
      break;
    }
    case ValueType::Boolean: out += v.integer ? "true" : "false"; break;
    case ValueType::String:
      out += '"';
      for (std::uint32_t i = 0; i < v.length; ++i) {
        unsigned char c = static_cast<unsigned char>(v.bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') out += static_cast<char>(c);
        else out += "\\x" + std::to_string(c);
      }
      out += '"';
      break;
    case ValueType::Tuple:
    case ValueType::Closure:
      if (v.type == ValueType::Closure) out += "closure";
      tuple(v.tuple, out);
      break;
    default: out += "?";
    }
    if (v.flags & kTemporary) out += " temporary";
    if (v.flags & kReadOnly) out += " readOnly";
  }
  void tuple(const Tuple *t, std::string &out) {
    auto seen = numbers_.find(t);
    if (seen != numbers_.end()) {
      out += "#" + std::to_string(seen->second);
      return;
    }
    int number = static_cast<int>(numbers_.size());
    numbers_[t] = number;
    out += "(";
    for (std::int32_t i = 0; i < t->count; ++i) {
      if (i) out += ", ";
      const Field &f = t->fields[i];
      if (f.ident) out += std::string(identText(ctx_, f.ident)) + "=";
      value(f.value, out);
    }
    out += ")";
  }
  RequestContext &ctx_;
  std::map<const Tuple *, int> numbers_;
};

// Little-endian pieces of a hand-made image.
struct ImageBuilder {
  Bytes bytes;
  ImageBuilder &u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  ImageBuilder &u16(std::uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  ImageBuilder &u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  ImageBuilder &text(std::string_view t) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  ImageBuilder &zeros(std::size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // A header text field: the text and zero bytes up to 20.
  ImageBuilder &headerText(std::string_view t) { return text(t).zeros(kHeaderTextSize - t.size()); }
};

// Where the data part of an image begins: behind the identifier table.
inline std::size_t dataStart(const Bytes &image) {
  std::size_t at = kSessionHeaderSize;
  while (at + 4 <= image.size()) {
    std::uint16_t number = readU16(&image[at]), length = readU16(&image[at + 2]);
    at += 4 + length;
    if (number == 0) break;
  }
  return at;
}
