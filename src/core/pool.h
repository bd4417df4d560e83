// The request pool: every byte a request needs comes from here and is dropped
// with the pool in one step when the request ends.
//
// Allocation is a pointer bump inside the current chunk, rounded to 8 bytes.
// Chunks are 32 KB multiples with a 24-byte header; when the current chunk is
// full the slow path looks for another chunk with room (from the search
// cursor on, skipping nearly full chunks for good) or asks the system for a
// new one. The budget counts whole chunks and the depth of the machine stack,
// so deep recursion and large data use up the same memory limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KORVEX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORVEX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORVEX_POISON(p, n) ((void)(p), (void)(n))
#define KORVEX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// A block of pool memory: header, then `size` usable bytes.
struct Chunk {
  Chunk *next;      // next chunk in allocation order
  std::size_t size; // usable bytes behind the header
  std::size_t used; // bytes handed out; stale for the current chunk until the slow path runs
  char *data() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(Chunk) == 24, "the chunk header is 24 bytes: 32768-byte chunks carry 32744 usable bytes");

// Header of a freeable block. The data follows it, then seven trailer guard
// words. A live block sits on `trackedBlocks`; a released one of 200 bytes or
// more waits on `reuseList`.
struct BlockHeader {
  std::uint32_t guard; // kBlockGuard while live, kBlockFreed once released
  std::uint32_t size;  // data bytes, a multiple of 8
  BlockHeader *prev;
  BlockHeader *next;
};
static_assert(sizeof(BlockHeader) % 8 == 0, "block data stays 8-aligned");

constexpr std::size_t kChunkUnit = 32768;
constexpr std::uint32_t kBlockGuard = 0x016C0466;
constexpr std::uint32_t kBlockTrailerGuard = 0x02D808CC;
constexpr std::uint32_t kBlockFreed = 0x55555555;
constexpr int kBlockTrailerWords = 7;
constexpr std::size_t kBlockOverhead = sizeof(BlockHeader) + kBlockTrailerWords * 4;
constexpr std::size_t kReuseThreshold = 200;    // blocks this big are kept for reuse
constexpr std::size_t kNearlyFull = 512;        // chunks with this little room leave the search
constexpr std::size_t kGivenLimit = 1024;       // larger pieces given back stay unused
constexpr std::size_t kGivenSizes = kGivenLimit / 8 + 1;
constexpr std::int64_t kNoLimit = 0x7fffffff;   // the budget before a limit is configured

constexpr char kMallocFailureText[] = "\nMALLOC: Not enough memory\n";
constexpr char kVirtualMemoryExceeded[] = "Virtual memory exceeded";
constexpr char kMemoryLimitPageText[] = "</table></table></table><p>korvex program exceeded memory limit\n";
constexpr char kMemoryLimitExceeded[] = "Memory limit exeeded";

// A piece given back, linked by its first word into the list of its size.
struct GivenPiece {
  GivenPiece *next;
};

struct RequestPool {
  char *top;       // next free byte of the current chunk
  char *lastAlloc; // start of the most recent allocation
  char *limit;     // end of the current chunk
  Chunk *firstChunk;
  Chunk *currentChunk;
  Chunk *lastChunk;
  Chunk *searchCursor;
  // Bytes still allowed. Kept wider than the configured limit (at most
  // 0x7fffffff) so that subtracting a chunk of any size cannot wrap.
  std::int64_t budget;
  const char *stackBase; // machine-stack address at request start
  BlockHeader *reuseList;
  std::size_t blocksAllocated, blocksReleased;
  std::size_t blockBytesAllocated, blockBytesReleased;
  std::size_t chunkCount, chunksFreed;
  BlockHeader *trackedBlocks;
  // How deep the machine stack may grow below stackBase: the smaller of the
  // budget and the room the thread's stack really has, so that runaway
  // recursion ends with the memory-limit error rather than a crash.
  std::ptrdiff_t stackRoom;
  std::ptrdiff_t stackAllowance;
  // Machine stack counted as in use beyond what is: the share of calls that
  // the interpreter makes without recursing (the run loop's own calls), so
  // that they reach the same limits as nested runs.
  std::ptrdiff_t stackLent;
  // Pieces given back, by size in 8-byte units (index 0 unused); anyGiven
  // tells whether a list may be non-empty, so a reset of a pool that gave
  // nothing back does not clear them all.
  GivenPiece *given[kGivenSizes];
  bool anyGiven;
};

// Creates the pool of a new request context with its first 32768-byte chunk.
// A null stackBase takes the caller's frame.
// For a process that serves request after request: the heap keeps the
// memory of a request's chunks for the next one instead of giving it back
// to the system and faulting fresh pages in again.
void keepPoolMemoryBetweenRequests();

void newPool(RequestContext &ctx, const char *stackBase);
// Makes every chunk empty again and the first one current.
void resetPool(RequestContext &ctx);
// Frees every chunk and the pool record.
void dropPool(RequestContext &ctx);
// The bytes of the pool's chunks, headers included. Chunks stay until the
// pool is dropped, so this is also the most the pool has held.
std::size_t poolBytes(const RequestContext &ctx);
// Sets the memory limit in bytes (the configured memlimit times 1024);
// clamped to 0..0x7fffffff.
void setPoolLimit(RequestContext &ctx, std::int64_t bytes);

void *poolAllocSlow(RequestContext &ctx, std::size_t n);

// n bytes, rounded up to a multiple of 8, 8-aligned. Does not return when
// the memory limit or the system's memory is exhausted.
inline void *poolAlloc(RequestContext &ctx, std::size_t n) {
  RequestPool &pool = *ctx.pool;
  // The room left is a multiple of 8, so n fitting means n rounded up fits.
  if (n <= static_cast<std::size_t>(pool.limit - pool.top)) {
    pool.lastAlloc = pool.top;
    pool.top += (n + 7) & ~std::size_t{7};
    return pool.lastAlloc;
  }
  return poolAllocSlow(ctx, n);
}

template <class T> T *poolNew(RequestContext &ctx, std::size_t count = 1) {
  return static_cast<T *>(poolAlloc(ctx, sizeof(T) * count));
}

// n bytes as poolAlloc gives them, a piece of that size given back first.
inline void *poolTake(RequestContext &ctx, std::size_t n) {
  std::size_t units = (n + 7) / 8;
  if (units < kGivenSizes) {
    GivenPiece *&head = ctx.pool->given[units];
    if (GivenPiece *piece = head) {
      KORVEX_UNPOISON(piece, units * 8);
      head = piece->next;
      return piece;
    }
  }
  return poolAlloc(ctx, n);
}
// Gives back the n bytes at p (from poolAlloc or poolTake, with the same n)
// for a later poolTake of that size; p must not be used any more.
void poolGive(RequestContext &ctx, void *p, std::size_t n);

// `size` bytes holding a copy of the first n (n at most size).
void *poolDup(RequestContext &ctx, const void *bytes, std::size_t n, std::size_t size);
// `p`, an allocation of oldSize bytes, grown to newSize: in place when it is
// the newest allocation and its chunk has room, else a copy.
void *poolGrow(RequestContext &ctx, void *p, std::size_t oldSize, std::size_t newSize);
// Grows `p` to newSize bytes where it lies, when it is the newest allocation
// and its chunk has the room; false (nothing changed) otherwise.
bool poolExtend(RequestContext &ctx, void *p, std::size_t newSize);
// n bytes like poolAlloc, with `spare` bytes more left free behind them
// where the memory limit allows, so that poolExtend can grow them that far
// while nothing else is allocated.
void *poolAllocWithRoom(RequestContext &ctx, std::size_t n, std::size_t spare);
// A copy of a NUL-terminated text; null stays null.
char *poolStrdup(RequestContext &ctx, const char *text);

// Freeable blocks for the growable arrays and the database layer. allocBlock
// gives null only for a size no block can have (over 0x7fffffff bytes).
void *allocBlock(RequestContext &ctx, std::size_t n);
void freeBlock(RequestContext &ctx, void *p);
// The guard words around a live block are undamaged.
bool blockIntact(const void *p);

// Ends the request: the response head and the limit text go to the client,
// then the request is aborted with "Memory limit exeeded".
[[noreturn]] void memoryLimitExceeded(RequestContext &ctx);

// Raises the memory-limit error when the machine stack has grown (or would
// grow by `more`) past what the budget (and the thread's real stack)
// allows. Cheap enough for every level of a recursion.
inline void checkStackDepth(RequestContext &ctx, std::ptrdiff_t more = 0) {
  const RequestPool &pool = *ctx.pool;
  const char *here = static_cast<const char *>(__builtin_frame_address(0));
  if (pool.stackBase - here + pool.stackLent + more > pool.stackAllowance) memoryLimitExceeded(ctx);
}
