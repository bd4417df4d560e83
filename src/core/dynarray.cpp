#include "core/dynarray.h"

#include <cstdio>
#include <cstring>

#include "core/pool.h"

namespace {

// Blocks larger than this cannot be had; the request fails with the
// out-of-memory text instead.
constexpr std::size_t kLargestBlock = 0x7fffffff;

// A block for `count` elements, or null when it would be too large.
void *allocElements(RequestContext &ctx, std::size_t count, std::size_t roundedSize) {
  if (roundedSize != 0 && count > kLargestBlock / roundedSize) return nullptr;
  return allocBlock(ctx, count * roundedSize);
}

} // namespace

std::size_t roundedElementSize(std::size_t size) {
  std::size_t unit = 1;
  while (unit < size && unit < 8) unit *= 2;
  return (size + unit - 1) / unit * unit;
}

std::size_t roundedElementCount(std::size_t count, std::size_t roundedSize) {
  switch (roundedSize % 4) {
  case 1:
  case 3: return (count + 3) & ~std::size_t{3};
  case 2: return (count + 1) & ~std::size_t{1};
  default: return count;
  }
}

void MakeArray(RequestContext &ctx, void *&block, std::size_t &count, std::size_t size) {
  std::size_t rsize = roundedElementSize(size);
  std::size_t rcount = roundedElementCount(count, rsize);
  block = allocElements(ctx, rcount, rsize);
  if (!block) {
    std::fputs(kMakeArrayOutOfMemory, stderr);
    return;
  }
  count = rcount;
}

void ExtendArray(RequestContext &ctx, void *&block, std::size_t &count, std::size_t size) {
  std::size_t rsize = roundedElementSize(size);
  std::size_t newCount = count == 0 ? roundedElementCount(1, rsize) : count * 2;
  std::size_t oldBytes = count * rsize;
  void *grown = newCount > count ? allocElements(ctx, newCount, rsize) : nullptr;
  if (!grown) {
    std::fputs(kExtendArrayOutOfMemory, stderr);
    block = nullptr;
    return;
  }
  // Blocks are whole 4-byte words, so this copies words.
  if (block && oldBytes) std::memcpy(grown, block, oldBytes);
  freeBlock(ctx, block);
  block = grown;
  count = newCount;
}

void FreeArray(RequestContext &ctx, void *&block, std::size_t &count, std::size_t size) {
  freeBlock(ctx, block);
  block = nullptr;
  count = 0;
}
