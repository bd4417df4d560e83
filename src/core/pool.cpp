#include "core/pool.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "core/abort.h"
#include "core/environment.h"

namespace {

// Stack kept free below the allowance for the error path itself.
constexpr std::ptrdiff_t kStackMargin = 256 * 1024;
// No chunk can be larger than the largest budget.
constexpr std::size_t kLargestRequest = 0x7fffffff;

std::size_t roundUp8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

std::size_t freeSpace(const Chunk *chunk) { return chunk->size - chunk->used; }

std::ptrdiff_t stackDepth(const RequestPool &pool) {
  return pool.stackBase - static_cast<const char *>(__builtin_frame_address(0)) + pool.stackLent;
}

// The low end of this thread's stack, null when unknown. Asked once per
// thread: for the main thread the C library reads /proc/self/maps to answer.
const char *threadStackLow() {
  static thread_local const char *low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return static_cast<const char *>(nullptr);
    void *address = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    return failed ? static_cast<const char *>(nullptr) : static_cast<const char *>(address);
  }();
  return low;
}

// Room between stackBase and the low end of this thread's stack.
std::ptrdiff_t machineStackRoom(const char *stackBase) {
  const char *low = threadStackLow();
  if (!low) return PTRDIFF_MAX;
  std::ptrdiff_t room = stackBase - low - kStackMargin;
  return room > 0 ? room : 0;
}

void updateStackAllowance(RequestPool &pool) {
  pool.stackAllowance = std::min<std::ptrdiff_t>(pool.stackRoom, pool.budget);
}

// Takes `bytes` from the budget; the memory-limit error when what is left
// no longer covers the machine stack in use.
void chargeBudget(RequestContext &ctx, std::size_t bytes) {
  RequestPool &pool = *ctx.pool;
  pool.budget -= static_cast<std::int64_t>(bytes);
  updateStackAllowance(pool);
  if (pool.budget < stackDepth(pool)) memoryLimitExceeded(ctx);
}

[[noreturn]] void systemMemoryExhausted(RequestContext &ctx) {
  std::fputs(kMallocFailureText, stderr);
  abortRequest(ctx, "%s", kVirtualMemoryExceeded);
}

Chunk *mallocChunk(std::size_t bytes) {
  auto *chunk = static_cast<Chunk *>(std::malloc(bytes));
  if (!chunk) return nullptr;
  chunk->next = nullptr;
  chunk->size = bytes - sizeof(Chunk);
  chunk->used = 0;
  return chunk;
}

// A chunk of its own for `rounded` bytes, linked behind the last one.
Chunk *addChunk(RequestContext &ctx, std::size_t rounded) {
  RequestPool &pool = *ctx.pool;
  if (rounded > kLargestRequest) memoryLimitExceeded(ctx);
  std::size_t bytes = (rounded + sizeof(Chunk) + kChunkUnit - 1) & ~(kChunkUnit - 1);
  // The limit is tested before the system is asked, so a request far beyond
  // the budget never reaches malloc.
  if (pool.budget - static_cast<std::int64_t>(bytes) < stackDepth(pool)) memoryLimitExceeded(ctx);
  Chunk *chunk = mallocChunk(bytes);
  if (!chunk) systemMemoryExhausted(ctx);
  ++pool.chunkCount;
  chargeBudget(ctx, bytes);
  pool.lastChunk->next = chunk;
  pool.lastChunk = chunk;
  return chunk;
}

void makeCurrent(RequestPool &pool, Chunk *chunk) {
  pool.currentChunk = chunk;
  pool.top = chunk->data() + chunk->used;
  pool.limit = chunk->data() + chunk->size;
}

BlockHeader *headerOf(void *p) { return static_cast<BlockHeader *>(p) - 1; }
const BlockHeader *headerOf(const void *p) { return static_cast<const BlockHeader *>(p) - 1; }
std::uint32_t *trailerOf(BlockHeader *h) {
  return reinterpret_cast<std::uint32_t *>(reinterpret_cast<char *>(h + 1) + h->size);
}

void unlink(BlockHeader *&head, BlockHeader *h) {
  if (h->prev) h->prev->next = h->next;
  else head = h->next;
  if (h->next) h->next->prev = h->prev;
  h->prev = h->next = nullptr;
}

void pushFront(BlockHeader *&head, BlockHeader *h) {
  h->prev = nullptr;
  h->next = head;
  if (head) head->prev = h;
  head = h;
}

BlockHeader *takeReusable(RequestPool &pool, std::size_t rounded) {
  for (BlockHeader *h = pool.reuseList; h; h = h->next) {
    if (h->size != rounded) continue;
    unlink(pool.reuseList, h);
    return h;
  }
  return nullptr;
}

} // namespace

void keepPoolMemoryBetweenRequests() {
  // Chunks up to 32 MB come from the heap rather than from mappings of
  // their own, and up to 64 MB free at its top stay: every request releases
  // all it took, so glibc would otherwise return it at each request's end
  // and the next request would fault it in again (splitting a megabyte into
  // half a million pieces took twice as long with 16 MB kept).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void newPool(RequestContext &ctx, const char *stackBase) {
  if (!stackBase) stackBase = static_cast<const char *>(__builtin_frame_address(0));
  Chunk *first = mallocChunk(kChunkUnit);
  auto *pool = first ? new (std::nothrow) RequestPool{} : nullptr;
  if (!pool) {
    // Nothing exists yet to report through: no environment, no log.
    std::free(first);
    std::fputs(kMallocFailureText, stderr);
    throw RequestAborted{};
  }
  pool->budget = kNoLimit;
  pool->stackBase = stackBase;
  pool->stackRoom = machineStackRoom(stackBase);
  updateStackAllowance(*pool);
  pool->firstChunk = pool->lastChunk = first;
  pool->chunkCount = 1;
  ctx.pool = pool;
  resetPool(ctx);
}

void resetPool(RequestContext &ctx) {
  RequestPool &pool = *ctx.pool;
  for (Chunk *chunk = pool.firstChunk; chunk; chunk = chunk->next) {
    chunk->used = 0;
    KORVEX_UNPOISON(chunk->data(), chunk->size);
  }
  pool.searchCursor = pool.firstChunk;
  makeCurrent(pool, pool.firstChunk);
  pool.lastAlloc = pool.top;
  // Blocks of the earlier contents are gone with them.
  pool.trackedBlocks = nullptr;
  pool.reuseList = nullptr;
  if (pool.anyGiven) std::fill(std::begin(pool.given), std::end(pool.given), nullptr);
  pool.anyGiven = false;
}

void dropPool(RequestContext &ctx) {
  RequestPool *pool = ctx.pool;
  if (!pool) return;
  for (Chunk *chunk = pool->firstChunk; chunk;) {
    Chunk *next = chunk->next;
    KORVEX_UNPOISON(chunk->data(), chunk->size);
    std::free(chunk);
    ++pool->chunksFreed;
    chunk = next;
  }
  delete pool;
  ctx.pool = nullptr;
}

std::size_t poolBytes(const RequestContext &ctx) {
  std::size_t bytes = 0;
  for (const Chunk *chunk = ctx.pool->firstChunk; chunk; chunk = chunk->next) bytes += sizeof(Chunk) + chunk->size;
  return bytes;
}

void setPoolLimit(RequestContext &ctx, std::int64_t bytes) {
  RequestPool &pool = *ctx.pool;
  pool.budget = std::clamp<std::int64_t>(bytes, 0, kNoLimit);
  updateStackAllowance(pool);
}

void *poolAllocSlow(RequestContext &ctx, std::size_t n) {
  RequestPool &pool = *ctx.pool;
  if (n > kLargestRequest) memoryLimitExceeded(ctx);
  std::size_t rounded = roundUp8(n);
  pool.currentChunk->used = pool.top - pool.currentChunk->data();
  if (!pool.searchCursor) pool.searchCursor = pool.currentChunk;
  // Nearly full chunks leave the search for the rest of the request.
  while (pool.searchCursor && freeSpace(pool.searchCursor) <= kNearlyFull &&
         freeSpace(pool.searchCursor) < rounded)
    pool.searchCursor = pool.searchCursor->next;
  Chunk *chunk = pool.searchCursor;
  while (chunk && freeSpace(chunk) < rounded) chunk = chunk->next;
  if (!chunk) chunk = addChunk(ctx, rounded);
  makeCurrent(pool, chunk);
  pool.lastAlloc = pool.top;
  pool.top += rounded;
  return pool.lastAlloc;
}

void *poolDup(RequestContext &ctx, const void *bytes, std::size_t n, std::size_t size) {
  void *copy = poolAlloc(ctx, size);
  if (bytes && n) std::memcpy(copy, bytes, std::min(n, size));
  return copy;
}

void *poolGrow(RequestContext &ctx, void *p, std::size_t oldSize, std::size_t newSize) {
  return poolExtend(ctx, p, newSize) ? p : poolDup(ctx, p, oldSize, newSize);
}

bool poolExtend(RequestContext &ctx, void *p, std::size_t newSize) {
  RequestPool &pool = *ctx.pool;
  if (!p || p != pool.lastAlloc || newSize > static_cast<std::size_t>(pool.limit - pool.lastAlloc)) return false;
  pool.top = pool.lastAlloc + roundUp8(newSize);
  return true;
}

void *poolAllocWithRoom(RequestContext &ctx, std::size_t n, std::size_t spare) {
  RequestPool &pool = *ctx.pool;
  std::size_t whole = roundUp8(n) + roundUp8(spare);
  if (whole > kLargestRequest) return poolAlloc(ctx, n);
  // A chunk of its own for the whole only when the budget still covers it.
  std::size_t chunkBytes = (whole + sizeof(Chunk) + kChunkUnit - 1) & ~(kChunkUnit - 1);
  bool fits = whole <= static_cast<std::size_t>(pool.limit - pool.top);
  if (!fits && pool.budget - static_cast<std::int64_t>(chunkBytes) < stackDepth(pool)) return poolAlloc(ctx, n);
  char *p = static_cast<char *>(poolAlloc(ctx, whole));
  pool.top = p + roundUp8(n);
  return p;
}

void poolGive(RequestContext &ctx, void *p, std::size_t n) {
  std::size_t units = (n + 7) / 8;
  if (!p || units == 0 || units >= kGivenSizes) return;
  auto *piece = static_cast<GivenPiece *>(p);
  GivenPiece *&head = ctx.pool->given[units];
  piece->next = head;
  head = piece;
  ctx.pool->anyGiven = true;
  KORVEX_POISON(piece, units * 8);
}

char *poolStrdup(RequestContext &ctx, const char *text) {
  if (!text) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  return static_cast<char *>(poolDup(ctx, text, n, n));
}

void *allocBlock(RequestContext &ctx, std::size_t n) {
  if (n > kLargestRequest) return nullptr;
  RequestPool &pool = *ctx.pool;
  std::size_t rounded = roundUp8(n);
  BlockHeader *h = rounded >= kReuseThreshold ? takeReusable(pool, rounded) : nullptr;
  if (!h) {
    std::size_t total = rounded + kBlockOverhead;
    chargeBudget(ctx, total);
    h = static_cast<BlockHeader *>(poolAlloc(ctx, total));
    h->size = static_cast<std::uint32_t>(rounded);
    std::uint32_t *trailer = trailerOf(h);
    for (int i = 0; i < kBlockTrailerWords; ++i) trailer[i] = kBlockTrailerGuard;
  }
  h->guard = kBlockGuard;
  pushFront(pool.trackedBlocks, h);
  ++pool.blocksAllocated;
  pool.blockBytesAllocated += rounded;
  return h + 1;
}

void freeBlock(RequestContext &ctx, void *p) {
  if (!p) return;
  RequestPool &pool = *ctx.pool;
  BlockHeader *h = headerOf(p);
  if (h->guard != kBlockGuard) return; // already released, or no block
  unlink(pool.trackedBlocks, h);
  h->guard = kBlockFreed;
  ++pool.blocksReleased;
  pool.blockBytesReleased += h->size;
  if (h->size >= kReuseThreshold)
    pushFront(pool.reuseList, h);
  else
    std::memset(p, 0x55, h->size);
}

bool blockIntact(const void *p) {
  const BlockHeader *h = headerOf(p);
  if (h->guard != kBlockGuard) return false;
  const auto *trailer = reinterpret_cast<const std::uint32_t *>(reinterpret_cast<const char *>(h + 1) + h->size);
  for (int i = 0; i < kBlockTrailerWords; ++i)
    if (trailer[i] != kBlockTrailerGuard) return false;
  return true;
}

void memoryLimitExceeded(RequestContext &ctx) {
  if (!ctx.env) throw RequestAborted{};
  sendResponseHead(ctx);
  toClient(ctx, true);
  sinkPutString(ctx, kMemoryLimitPageText);
  abortRequest(ctx, "%s", kMemoryLimitExceeded);
}
