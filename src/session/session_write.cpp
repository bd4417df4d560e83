// Writing a session file. A first walk over the tuple graph gives every node
// its offset and notes the names used; the image is then formed in memory in
// the same order and written in one go.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "codegen/code_bytes.h"
#include "core/context.h"
#include "core/posix_file.h"
#include "core/predefined_idents.h"
#include "core/value.h"
#include "session/session_file.h"
#include "session/session_format.h"
#include "session/session_store.h"

namespace {

// A closure taken where there was no object has no environment; it is
// stored with an empty one, so that it comes back as a closure (one whose
// code is gone) and not as Null.
const Tuple kNoEnvironment{};

// The node a field refers to; null for none.
const Tuple *nodeOf(const Value &v) {
  if (v.type == ValueType::Tuple) return v.tuple;
  if (v.type == ValueType::Closure) return v.tuple ? v.tuple : &kNoEnvironment;
  return nullptr;
}

std::uint32_t stringLength(const Value &v) { return v.bytes ? v.length : 0; }

std::uint64_t nodeSize(const Tuple *t) {
  std::uint64_t size = kNodeSize + std::uint64_t{kFieldRecordSize} * static_cast<std::uint32_t>(t->count);
  for (std::int32_t i = 0; i < t->count; ++i)
    if (t->fields[i].value.type == ValueType::String) size += std::uint64_t{stringLength(t->fields[i].value)} + 1;
  return roundUpTo8(size);
}

// Nodes in offset order, which is the order of a depth-first walk in field
// order that enters each tuple once.
struct Layout {
  std::vector<const Tuple *> order;
  std::vector<Ident> classNames; // per node of `order`
  std::unordered_map<const Tuple *, std::uint32_t> offsets;
  std::vector<bool> usedIdents = std::vector<bool>(kLastIdent + 1);
  std::uint64_t size = 0;
};

Ident classNameOf(RequestContext &ctx, const Tuple *t) {
  Ident name = ctx.session->classes.globalName(ctx, t->classRef);
  return name ? name : Ident{idObject};
}

void enterNode(RequestContext &ctx, Layout &layout, const Tuple *t) {
  layout.offsets.emplace(t, static_cast<std::uint32_t>(layout.size));
  layout.order.push_back(t);
  Ident cls = classNameOf(ctx, t);
  layout.classNames.push_back(cls);
  layout.usedIdents[cls] = true;
  for (std::int32_t i = 0; i < t->count; ++i) layout.usedIdents[t->fields[i].ident] = true;
  layout.size += nodeSize(t);
}

// Walks with a stack of its own: a page can build a list deeper than the
// machine stack would take.
bool layOut(RequestContext &ctx, const Tuple *root, Layout &layout) {
  struct Frame {
    const Tuple *tuple;
    std::int32_t next;
  };
  std::vector<Frame> stack;
  enterNode(ctx, layout, root);
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame &frame = stack.back();
    if (frame.next >= frame.tuple->count) {
      stack.pop_back();
      continue;
    }
    const Value &v = frame.tuple->fields[frame.next++].value;
    const Tuple *node = nodeOf(v);
    if (!node || layout.offsets.count(node)) continue;
    if (layout.size > UINT32_MAX) return false;
    enterNode(ctx, layout, node);
    stack.push_back({node, 0});
  }
  layout.usedIdents[kNoIdent] = false;
  return layout.size <= UINT32_MAX;
}

class Image {
public:
  void u16(std::uint16_t v) {
    std::uint8_t b[2];
    writeU16(b, v);
    bytes(b, 2);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    writeU32(b, v);
    bytes(b, 4);
  }
  void bytes(const void *p, std::size_t n) {
    const auto *b = static_cast<const std::uint8_t *>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  // A text in a field of kHeaderTextSize bytes, cut to 19 characters.
  void headerText(std::string_view text) {
    std::size_t n = std::min(text.size(), kHeaderTextLimit);
    bytes(text.data(), n);
    zeros(kHeaderTextSize - n);
  }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

private:
  std::vector<std::uint8_t> out_;
};

bool writeIdentTable(RequestContext &ctx, const Layout &layout, Image &image) {
  for (std::size_t id = 1; id <= kLastIdent; ++id) {
    if (!layout.usedIdents[id]) continue;
    const char *text = identText(ctx, static_cast<Ident>(id));
    std::size_t length = identLength(ctx, static_cast<Ident>(id));
    if (!text || length > 0xFFFF) return false;
    image.u16(static_cast<Ident>(id));
    image.u16(static_cast<std::uint16_t>(length));
    image.bytes(text, length);
  }
  image.zeros(kIdentEntryHead);
  return true;
}

// The 16 bytes of a value; references become offsets into the data part.
void writeValue(Image &image, const Value &v, const Layout &layout, std::uint32_t &stringAt) {
  std::uint32_t word0 = static_cast<std::uint32_t>(v.payload), word1 = v.length;
  ValueType type = v.type;
  switch (v.type) {
  case ValueType::String:
    word0 = stringAt;
    word1 = stringLength(v);
    stringAt += word1 + 1;
    break;
  case ValueType::Tuple:
  case ValueType::Closure:
    if (const Tuple *node = nodeOf(v)) {
      word0 = layout.offsets.at(node);
      word1 = v.type == ValueType::Closure ? v.codeRef : 0;
    } else {
      type = ValueType::Null; // a reference to nothing has nothing to store
      word0 = word1 = 0;
    }
    break;
  case ValueType::Real:
    word1 = static_cast<std::uint32_t>(v.payload >> 32);
    break;
  default:
    break;
  }
  image.u32(word0);
  image.u32(word1);
  std::uint8_t tail[8] = {static_cast<std::uint8_t>(type), v.flags, v.spare[0], v.spare[1], 0, 0, 0, 0};
  image.bytes(tail, sizeof tail);
}

void writeNode(Image &image, const Tuple *t, std::uint32_t offset, Ident className, const Layout &layout) {
  std::uint32_t count = static_cast<std::uint32_t>(t->count);
  image.u32(count); // capacity: only what is used
  image.u32(count);
  image.u32(0);
  image.u32(className);
  image.u32(offset + kNodeSize);
  image.u32(0);
  std::uint32_t stringAt = offset + kNodeSize + kFieldRecordSize * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Field &f = t->fields[i];
    writeValue(image, f.value, layout, stringAt);
    image.u16(f.ident);
    image.bytes(f.spare, sizeof f.spare);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const Value &v = t->fields[i].value;
    if (v.type != ValueType::String) continue;
    image.bytes(v.bytes, stringLength(v));
    image.zeros(1);
  }
}

} // namespace

bool formSessionImage(RequestContext &ctx, const Value &tuple, std::string_view appKey,
                      std::vector<std::uint8_t> &bytes) {
  Tuple empty{};
  empty.classRef = ctx.values ? ctx.values->rootClass : nullptr;
  const Tuple *root = tuple.type == ValueType::Tuple && tuple.tuple ? tuple.tuple : &empty;
  Layout layout;
  if (!layOut(ctx, root, layout)) return false;

  Image image;
  image.u32(kSessionMagic);
  image.u32(static_cast<std::uint32_t>(ctx.idents->count));
  image.u32(static_cast<std::uint32_t>(layout.size));
  image.headerText(ctx.env ? std::string_view(ctx.env->clientAddress) : std::string_view());
  image.headerText(appKey);
  if (!writeIdentTable(ctx, layout, image)) return false;
  std::size_t dataStart = image.size();
  for (std::size_t i = 0; i < layout.order.size(); ++i) {
    const Tuple *t = layout.order[i];
    std::uint32_t offset = layout.offsets.at(t);
    writeNode(image, t, offset, layout.classNames[i], layout);
    image.zeros(dataStart + roundUpTo8(image.size() - dataStart) - image.size());
  }
  bytes = image.take();
  return true;
}

bool writeSessionFile(RequestContext &ctx, int fd, const Value &tuple, std::string_view appKey) {
  std::vector<std::uint8_t> bytes;
  return formSessionImage(ctx, tuple, appKey, bytes) &&
         writeAll(fd, reinterpret_cast<const char *>(bytes.data()), bytes.size());
}
