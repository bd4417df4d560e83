// Idents: every name of a page as a small number, interned per request.
//
// Spellings are the same identifier when they have the same length and are
// equal with ASCII letters taken case-insensitively (bytes 128-255 compare
// exactly). Numbers are given out from 1 in order of first interning; the
// table keeps the first spelling. 0 is no identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct RequestContext;

using Ident = std::uint16_t;
constexpr Ident kNoIdent = 0;
constexpr Ident kLastIdent = 0xffff;
constexpr int kIdentBuckets = 256;

constexpr char kTooManyIdentifiers[] = "Too many identifiers";

// A table entry; the spelling and a NUL follow it in memory.
struct IdentEntry {
  Ident nextInBucket; // next entry of the same bucket, 0 at the end
  Ident ident;
  std::uint32_t length;
  const char *spelling() const { return reinterpret_cast<const char *>(this + 1); }
};

struct IdentTable {
  Ident buckets[kIdentBuckets]; // the most recently added entry of each chain
  IdentEntry **entries;         // Ident -> entry; slot 0 unused
  std::size_t capacity;         // slots of `entries`
  std::size_t count;            // identifiers given out
  // The first `seeded` identifiers are the process's seed, the same in
  // every request: their entries live as long as the process.
  std::size_t seeded;
};

// (up(last) * 11 + up(first) + n * 26) mod 256, up folding a-z to A-Z; the
// empty spelling goes to bucket 0.
unsigned identBucket(const char *text, std::size_t length);

void createIdents(RequestContext &ctx);
void releaseIdents(RequestContext &ctx);
// Forgets every identifier (before a compilation); numbers start again at 1.
void resetIdents(RequestContext &ctx);

// The number of the spelling, added when new. A request that would need
// more than 65535 identifiers ends with the fatal error "Too many identifiers".
Ident internIdent(RequestContext &ctx, const char *text, std::size_t length);
inline Ident internIdent(RequestContext &ctx, std::string_view text) {
  return internIdent(ctx, text.data(), text.size());
}
// The number of a spelling already interned; 0 when it is not (nothing is added).
Ident findIdent(const RequestContext &ctx, const char *text, std::size_t length);
// The first spelling, NUL-terminated; null for 0 and unknown numbers.
const char *identText(const RequestContext &ctx, Ident id);
std::size_t identLength(const RequestContext &ctx, Ident id);
