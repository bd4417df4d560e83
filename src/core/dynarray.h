// DynArray: growable arrays in freeable request memory.
//
// The element size is rounded up to its alignment unit (the smallest power of
// two not below it, at most 8: sizes 1, 2, 3, 5, 12 become 1, 2, 4, 8, 16);
// the count is then rounded so the block is whole 4-byte words (to a multiple
// of 4 when the rounded size mod 4 is 1 or 3, to an even number when it is
// 2). Growing always doubles the count.
#pragma once

#include <cstddef>
#include <type_traits>

struct RequestContext;

constexpr char kMakeArrayOutOfMemory[] = "MakeArray: out of memory\n";
constexpr char kExtendArrayOutOfMemory[] = "ExtendArray: out of memory\n";

std::size_t roundedElementSize(std::size_t size);
std::size_t roundedElementCount(std::size_t count, std::size_t size);

// Allocates `count` elements (count rounded as above and written back). On
// failure writes kMakeArrayOutOfMemory to standard error; block is null.
void MakeArray(RequestContext &ctx, void *&block, std::size_t &count, std::size_t size);
// Doubles the block, keeping its contents (an empty array gets one element's
// room). On failure writes kExtendArrayOutOfMemory to standard error and
// sets block to null; the old block is then lost to the caller.
void ExtendArray(RequestContext &ctx, void *&block, std::size_t &count, std::size_t size);
// Returns the block to request memory; block null, count 0.
void FreeArray(RequestContext &ctx, void *&block, std::size_t &count, std::size_t size);

// Typed forms. Contents move as raw words, so elements are plain records.
template <class T> void MakeArray(RequestContext &ctx, T *&block, std::size_t &count) {
  static_assert(std::is_trivially_copyable_v<T>);
  void *raw = nullptr;
  MakeArray(ctx, raw, count, sizeof(T));
  block = static_cast<T *>(raw);
}
template <class T> void ExtendArray(RequestContext &ctx, T *&block, std::size_t &count) {
  static_assert(std::is_trivially_copyable_v<T>);
  void *raw = block;
  ExtendArray(ctx, raw, count, sizeof(T));
  block = static_cast<T *>(raw);
}
template <class T> void FreeArray(RequestContext &ctx, T *&block, std::size_t &count) {
  void *raw = block;
  FreeArray(ctx, raw, count, sizeof(T));
  block = nullptr;
}
