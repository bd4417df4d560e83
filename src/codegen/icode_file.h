// Icode files: compiled units kept on disk beside their pages (or below the
// `codepath` directory), so that a unit still current need not be compiled
// again. Identifier and source-file numbers are the writing request's; a
// loaded unit has them renumbered into the loading request's tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct RequestContext;
struct CodeUnit;

constexpr char kErrorWritingIcode[] = "Error writing icode file";
constexpr char kErrorReadingIcode[] = "Error reading icode file.";
constexpr char kInvalidTokenInInclude[] = "Invalid Token in Include File";

constexpr char kCompiledPageExtension[] = "kvc";       // units compiled by the page driver
constexpr char kPreprocessedIncludeExtension[] = "kvi"; // preprocessed dynamic include files

// The icode file of a source: below `codepath` when the configuration names
// one (/dir/file.kvx becomes <codepath>/dir/file.kvc), else beside it; the
// extension replaced by `extension`. None for a path without an extension.
std::optional<std::string> icodeName(const RequestContext &ctx, std::string_view sourcePath,
                                     std::string_view extension);

// Writes the unit. The missing directories below `codepath` are created when
// the file cannot be. Failure is the fatal "Error writing icode file" with
// the file name; an existing file is only replaced by a complete one.
void writeIcode(RequestContext &ctx, CodeUnit &unit, const char *fileName);

enum LoadFlags : unsigned {
  kLoadStacked = 0,  // a file built on a unit needs that unit installed; one built on none needs none
  kLoadOnTop = 1,    // a file built on no unit may load on top of the installed one
  kLoadAnyBase = 2,  // no stacking check at all (developer tools)
};

// The unit of an icode file, or null when it cannot be used and the source
// must be compiled instead: a file that does not open, has another magic
// number or version, or was built on another unit than the installed one
// (silently); a short or inconsistent file (the warning "Error reading icode
// file." with the file name). Damaged code is the fatal "Invalid Token in
// Include File". The reason of a null is kept in ctx.code->lastRefusal.
CodeUnit *loadIcode(RequestContext &ctx, const char *fileName, unsigned flags = kLoadStacked);

// Whether every file source of the loaded unit (the request's table from its
// firstFile on) is the one it was compiled from: its modification time is the
// recorded one and not later than the icode file's. Sources that are no
// files, or whose time cannot be read, do not count.
bool icodeCurrent(RequestContext &ctx, const CodeUnit &unit);

// Hands every procedure and class header of the unit (the top-level chain and
// the member chains of classes) to the definition hook of ctx.code, and makes
// the unit the one the next unit is stacked on.
void installUnit(RequestContext &ctx, CodeUnit &unit);
