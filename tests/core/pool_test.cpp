// The request pool: bump allocation, chunk choice, the memory limit and the
// freeable blocks.
#include <gtest/gtest.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/pool.h"
#include "core/value.h"
#include "support/request_fixture.h"

namespace {

class Pool : public ::testing::Test, public RequestFixture {
protected:
  RequestPool &pool() { return *ctx->pool; }
  std::size_t room() { return pool().limit - pool().top; }
  bool inChunk(const void *p, const Chunk *chunk) {
    auto *c = static_cast<const char *>(p);
    auto *data = reinterpret_cast<const char *>(chunk + 1);
    return c >= data && c < data + chunk->size;
  }
  // Uses up the current chunk but `leave` bytes.
  void fillCurrent(std::size_t leave) { poolAlloc(context(), room() - leave); }
  // A chunk nothing else uses yet, however much of the first the context
  // took; the chunk it leaves is full.
  Chunk *freshChunk() {
    fillCurrent(0);
    poolAlloc(context(), 8);
    return pool().currentChunk;
  }
};

TEST_F(Pool, ZeroBytesReturnTopAndAdvanceNothing) {
  char *top = pool().top;
  EXPECT_EQ(poolAlloc(context(), 0), top);
  EXPECT_EQ(pool().top, top);
  EXPECT_EQ(poolAlloc(context(), 1), top);
}

TEST_F(Pool, SizesRoundUpToEightAndStayAligned) {
  struct Case {
    std::size_t n, advance;
  } cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {24, 24}, {25, 32}, {1000, 1000}, {1001, 1008}};
  // All cases in one chunk, however much of the first the context took.
  fillCurrent(0);
  poolAlloc(context(), 8);
  for (const Case &c : cases) {
    char *before = pool().top;
    void *p = poolAlloc(context(), c.n);
    EXPECT_EQ(p, before) << c.n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << c.n;
    EXPECT_EQ(static_cast<std::size_t>(pool().top - before), c.advance) << c.n;
  }
}

TEST_F(Pool, LargeAllocationsGetAChunkOfTheirOwnRoundedTo32K) {
  struct Case {
    std::size_t n, chunkBytes;
  } cases[] = {{32744, 32768}, {32745, 65536}, {65512, 65536}, {65513, 98304}, {200000, 229376}};
  for (const Case &c : cases) {
    RequestFixture fresh;
    RequestPool &p = *fresh.ctx->pool;
    void *block = poolAlloc(fresh.context(), c.n);
    EXPECT_EQ(p.chunkCount, 2u) << c.n;
    EXPECT_EQ(p.lastChunk->size + sizeof(Chunk), c.chunkBytes) << c.n;
    EXPECT_EQ(block, p.lastChunk->data()) << c.n;
    std::memset(block, 0xAB, c.n); // all of it is ours
  }
}

TEST_F(Pool, FirstChunkHas32744UsableBytes) {
  EXPECT_EQ(pool().firstChunk->size, 32744u);
}

TEST_F(Pool, ChunkWithMoreThan512FreeIsSearchedAgain) {
  Chunk *first = freshChunk();
  fillCurrent(1000);
  poolAlloc(context(), 2000); // does not fit: a new chunk
  ASSERT_EQ(pool().currentChunk, pool().lastChunk);
  fillCurrent(0);
  void *p = poolAlloc(context(), 800);
  EXPECT_TRUE(inChunk(p, first));
  EXPECT_EQ(pool().chunkCount, 3u);
}

TEST_F(Pool, NearlyFullChunkLeavesTheSearchForGood) {
  Chunk *first = freshChunk();
  fillCurrent(256);
  poolAlloc(context(), 1000); // this chunk is skipped from now on
  Chunk *second = pool().currentChunk;
  ASSERT_NE(second, first);
  fillCurrent(100);
  void *p = poolAlloc(context(), 200); // would fit into the first chunk's 256 bytes
  EXPECT_FALSE(inChunk(p, first));
  EXPECT_FALSE(inChunk(p, second));
  EXPECT_EQ(pool().chunkCount, 4u);
}

TEST_F(Pool, ResetReusesTheChunksInOrder) {
  for (int i = 0; i < 5; ++i) poolAlloc(context(), 30000);
  std::size_t chunks = pool().chunkCount;
  resetPool(context());
  EXPECT_EQ(pool().top, pool().firstChunk->data());
  for (int i = 0; i < 5; ++i) poolAlloc(context(), 30000);
  EXPECT_EQ(pool().chunkCount, chunks);
}

TEST_F(Pool, DupCopiesIntoALargerBlock) {
  char *copy = static_cast<char *>(poolDup(context(), "abc", 3, 10));
  EXPECT_EQ(std::string(copy, 3), "abc");
  EXPECT_STREQ(poolStrdup(context(), "text"), "text");
  EXPECT_EQ(poolStrdup(context(), nullptr), nullptr);
}

// --------------------------------------------------------------- the limit

TEST_F(Pool, MemoryLimitEndsTheRequestWithItsText) {
  // The first chunk is not counted; three more fit with room left for the
  // stack, a fourth would leave none.
  setPoolLimit(context(), 3 * 32768 + 16384);
  int allocations = 0;
  EXPECT_THROW(
      for (;;) {
        poolAlloc(context(), 30000);
        ++allocations;
      },
      RequestAborted);
  EXPECT_EQ(allocations, 3); // each needs a chunk of its own
  EXPECT_EQ(pool().chunkCount, 4u); // the chunk beyond the limit was never taken
  std::string sent = clientOutput();
  EXPECT_EQ(sent.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\n\r\n</table></table></table><p>korvex program exceeded memory limit\n"), std::string::npos)
      << sent;
  EXPECT_NE(errorLog().find("korvex request exited: Memory limit exeeded\n"), std::string::npos) << errorLog();
}

TEST_F(Pool, HugeRequestHitsTheLimitWithoutAskingTheSystem) {
  EXPECT_THROW(poolAlloc(context(), std::size_t{1} << 40), RequestAborted);
  EXPECT_THROW(poolAlloc(context(), SIZE_MAX), RequestAborted);
  EXPECT_EQ(pool().chunkCount, 1u);
}

int recurse(RequestContext &ctx, int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  checkStackDepth(ctx);
  return depth > 0 ? recurse(ctx, depth - 1) + frame[0] : 0;
}

TEST_F(Pool, StackDepthCountsAgainstTheBudget) {
  setPoolLimit(context(), 1 << 20);
  EXPECT_NO_THROW(recurse(context(), 100)); // about 50 KB deep
  setPoolLimit(context(), 16 * 1024);
  EXPECT_THROW(recurse(context(), 100), RequestAborted);
  EXPECT_NE(errorLog().find("Memory limit exeeded"), std::string::npos);
}

TEST_F(Pool, NewChunkIsRefusedWhenTheStackHasUsedTheBudget) {
  setPoolLimit(context(), 40000);
  // 40000 - 32768 leaves 7232 bytes for the stack, less than a deep call uses.
  std::function<void(int)> deep = [&](int depth) {
    volatile char frame[1024];
    frame[0] = 0;
    if (depth == 0) poolAlloc(context(), 30000);
    else deep(depth - 1);
    (void)frame[0];
  };
  fillCurrent(0);
  EXPECT_THROW(deep(20), RequestAborted);
}

TEST_F(Pool, RunawayRecursionEndsWithTheLimitNotACrash) {
  // Without a configured limit the thread's real stack bounds the depth.
  EXPECT_THROW(recurse(context(), 10'000'000), RequestAborted);
}

// --------------------------------------------------------- given-back pieces

TEST_F(Pool, GivenPiecesAreTakenAgainByTheirSize) {
  void *a = poolTake(context(), 40);
  poolGive(context(), a, 40);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char *>(a) + 39));
#endif
  EXPECT_NE(poolTake(context(), 48), a); // another size: fresh memory
  EXPECT_EQ(poolTake(context(), 36), a); // the same size in 8-byte units
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char *>(a) + 39));
#endif
  EXPECT_NE(poolTake(context(), 40), a); // handed out once only

  void *big = poolTake(context(), kGivenLimit + 8);
  poolGive(context(), big, kGivenLimit + 8);
  EXPECT_NE(poolTake(context(), kGivenLimit + 8), big); // too big to be kept

  void *kept = poolTake(context(), 64);
  poolGive(context(), kept, 64);
  resetPool(context()); // the pieces went with the earlier contents
  EXPECT_EQ(pool().given[8], nullptr);
}

TEST_F(Pool, WhatIsReleasedDoesNotUseUpTheLimit) {
  setPoolLimit(context(), 256 * 1024);
  // Some 10 MB of tuples in all, one at a time.
  for (int i = 0; i < 100000; ++i) {
    Value v;
    Tuple *t = newTupleValue(context(), v);
    newTupleValue(context(), appendField(context(), t, 0)->value);
    releaseValue(context(), v);
  }
  EXPECT_EQ(pool().chunkCount, 1u);
}

// --------------------------------------------------------- freeable blocks

TEST_F(Pool, BlocksCarryGuardWordsAndAreTracked) {
  std::size_t before = pool().blocksAllocated;
  void *a = allocBlock(context(), 20);
  void *b = allocBlock(context(), 300);
  EXPECT_TRUE(blockIntact(a));
  EXPECT_TRUE(blockIntact(b));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(pool().trackedBlocks + 1, b); // the newest is first
  EXPECT_EQ(pool().trackedBlocks->next + 1, a);
  EXPECT_EQ(pool().blocksAllocated, before + 2);
  static_cast<char *>(a)[24] = 'x'; // one past the rounded size: the trailer
  EXPECT_FALSE(blockIntact(a));
}

TEST_F(Pool, SmallBlocksAreWipedOnRelease) {
  BlockHeader *tracked = pool().trackedBlocks;
  auto *p = static_cast<unsigned char *>(allocBlock(context(), 40));
  std::memset(p, 0, 40);
  freeBlock(context(), p);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], 0x55);
  EXPECT_EQ(pool().trackedBlocks, tracked);
  EXPECT_EQ(pool().blocksReleased, 1u);
  EXPECT_NE(allocBlock(context(), 40), p);
}

TEST_F(Pool, LargeBlocksAreReusedForTheSameSize) {
  void *p = allocBlock(context(), 256);
  freeBlock(context(), p);
  EXPECT_NE(allocBlock(context(), 300), p); // another size: a new block
  void *again = allocBlock(context(), 256);
  EXPECT_EQ(again, p);
  EXPECT_TRUE(blockIntact(again));
}

TEST_F(Pool, ReleasingTwiceChangesNothing) {
  void *big = allocBlock(context(), 256);
  void *kept = allocBlock(context(), 16);
  freeBlock(context(), big);
  freeBlock(context(), big);
  EXPECT_EQ(pool().blocksReleased, 1u);
  EXPECT_EQ(pool().reuseList + 1, big);
  EXPECT_EQ(pool().reuseList->next, nullptr);
  EXPECT_EQ(pool().trackedBlocks + 1, kept);
}

TEST_F(Pool, BlocksCountAgainstTheBudget) {
  setPoolLimit(context(), 1 << 20);
  std::int64_t before = pool().budget;
  allocBlock(context(), 100);
  EXPECT_EQ(before - pool().budget, static_cast<std::int64_t>(104 + kBlockOverhead));
}

} // namespace
