// Sets: bit sets over 0..max, the parser's token sets for error recovery.
#pragma once

#include <cstdint>

struct RequestContext;

struct TokenSet {
  std::uint32_t *words;
  unsigned max; // largest element the set can hold
};

// The parser's sets hold the token numbers up to this one.
constexpr unsigned kMaxToken = 103;

void makeSet(RequestContext &ctx, TokenSet &set, unsigned max = kMaxToken);
void releaseSet(RequestContext &ctx, TokenSet &set);
void makeEmptySet(TokenSet &set);
// Elements beyond max are not held: including one does nothing.
void includeElement(TokenSet &set, unsigned element);
bool hasElement(const TokenSet &set, unsigned element);
bool isEmptySet(const TokenSet &set);
// Removes and returns the smallest element; -1 for an empty set.
int extractElement(TokenSet &set);
