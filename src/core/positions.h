// Positions: where a token, tree node or message comes from, and the
// request's table of the sources it read.
#pragma once

#include <cstddef>
#include <cstdint>

struct RequestContext;

struct Position {
  std::uint16_t line;   // from 1
  std::uint16_t column; // byte column within the line, from 1
  std::uint16_t file;   // number in the source-file table, from 1; 0 for none
  bool operator==(const Position &) const = default;
};

// Line and column both 0: no position (printed without "at Line").
constexpr Position kNoPosition{0, 0, 0};
inline bool hasPosition(const Position &pos) { return pos.line != 0 || pos.column != 0; }

// Pseudo file names of sources that are not files.
constexpr char kDynamicTextName[] = "** DYNAMIC TEXT **";
constexpr char kFormArgumentsName[] = "** FORM ARGUMENTS **";
constexpr char kCookieName[] = "** HTTP_COOKIE **";
constexpr char kPutInputName[] = "** PUT METHOD INPUT **";

enum class SourceKind : char {
  File = ' ',
  DynamicText = 'D',
  FormArguments = 'F',
  Cookie = 'C',
  PutInput = 'P',
};

struct SourceFile {
  const char *includeName; // as written in the include tag; null when not included
  const char *fileName;    // the path opened, or one of the pseudo names
  bool includeOnce;        // the file contains <includeonce>
  SourceKind kind;
  std::int64_t modTime;    // modification time recorded for the icode files; 0 at first
};

struct SourceFiles {
  SourceFile *entries; // entries[0] is number 1
  std::size_t capacity;
  std::size_t count;
};

constexpr std::size_t kInitialSourceFiles = 20;
constexpr std::size_t kMaxSourceFiles = 0xffff;

void createSourceFiles(RequestContext &ctx);
void releaseSourceFiles(RequestContext &ctx);
// Empties the table (before a compilation).
void resetSourceFiles(RequestContext &ctx);
// Forgets the sources registered after the first `count`.
void truncateSourceFiles(RequestContext &ctx, std::size_t count);

// The number of the source, registering it when its file name is new.
// Names are copied. 0 when the table cannot take more sources.
std::uint16_t registerSource(RequestContext &ctx, const char *fileName, const char *includeName,
                             SourceKind kind = SourceKind::File);
// The entry of a number; null for 0 and unknown numbers.
SourceFile *sourceFile(const RequestContext &ctx, std::uint16_t number);
// The file name of a number; "" for 0 and unknown numbers.
const char *sourceFileName(const RequestContext &ctx, std::uint16_t number);
