#include "core/sets.h"

#include <cstring>

#include "core/pool.h"

namespace {
unsigned wordCount(const TokenSet &set) { return set.max / 32 + 1; }
} // namespace

void makeSet(RequestContext &ctx, TokenSet &set, unsigned max) {
  set.max = max;
  set.words = poolNew<std::uint32_t>(ctx, wordCount(set));
  makeEmptySet(set);
}

// Set memory stays in the pool until the request ends.
void releaseSet(RequestContext &, TokenSet &set) { set.words = nullptr; }

void makeEmptySet(TokenSet &set) { std::memset(set.words, 0, wordCount(set) * sizeof(std::uint32_t)); }

void includeElement(TokenSet &set, unsigned element) {
  if (element <= set.max) set.words[element / 32] |= 1u << (element % 32);
}

bool hasElement(const TokenSet &set, unsigned element) {
  return element <= set.max && (set.words[element / 32] >> (element % 32) & 1u);
}

bool isEmptySet(const TokenSet &set) {
  for (unsigned i = 0; i < wordCount(set); ++i)
    if (set.words[i]) return false;
  return true;
}

int extractElement(TokenSet &set) {
  for (unsigned i = 0; i < wordCount(set); ++i) {
    if (!set.words[i]) continue;
    int bit = __builtin_ctz(set.words[i]);
    set.words[i] &= set.words[i] - 1;
    return static_cast<int>(i * 32 + bit);
  }
  return -1;
}
