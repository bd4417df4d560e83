// A unit of instruction code (a compiled page, include file or computed
// text, or one loaded from an icode file), its position table, and the
// request's stack of installed units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/file_time.h"
#include "core/idents.h"
#include "core/positions.h"

struct RequestContext;
struct EvalStack;
struct ExecStep; // interp/exec_form.h

// Maps an instruction's offset back to the source: line and column in
// `sourcePos` (line in the low half), the source-file number in the low half
// of `file`.
struct PositionEntry {
  std::uint32_t codeOffset;
  std::uint32_t sourcePos;
  std::uint32_t file;
};

// Entries in ascending codeOffset; room for 30 at first, doubling when full.
struct PositionTable {
  std::uint32_t count;
  std::uint32_t capacity;
  PositionEntry *entries;
};
constexpr std::uint32_t kInitialPositions = 30;

struct CodeUnit {
  std::uint8_t *code;
  std::uint32_t size;           // bytes allocated
  std::uint32_t length;         // bytes of code written (the write position while generating)
  std::int32_t initOffset;      // initialisation part; -1 until laid out
  std::int32_t mainOffset;      // main code
  std::int32_t firstDefinition; // first procedure or class header; -1 while none
  std::uint16_t slotCount;      // local slots of the main code (3 in name mode)
  PositionTable *positions;     // null for a loaded unit until first needed

  // Icode file fields
  std::uint32_t creationTime;      // seconds since 1970: when compiled, or as recorded in the file
  std::uint32_t belowCreationTime; // creation time of the unit it was built on; 0 for none
  const char *fileName;            // the icode file it was loaded from; null when compiled
  FileTime fileTime;               // that file's modification time when it was read
  std::uint32_t positionsOffset;   // where the position table lies in that file
  std::uint32_t positionsSize;
  Ident firstIdent;                // identifiers the unit's file holds: firstIdent..lastIdent
  Ident lastIdent;
  std::uint16_t firstFile;         // source files of the unit in the request's table: firstFile..lastFile
  std::uint16_t lastFile;          // (0: up to the end of the table when written)
  CodeUnit *below;                 // the unit it is stacked on
  // Loaded units: identifier and source-file numbers of the file -> numbers
  // of this request (index = file number, 0 maps to 0); null when compiled.
  const Ident *identMap;
  std::uint32_t identMapCount;
  const std::uint16_t *fileMap;
  std::uint32_t fileMapCount;
  // The interpreter's execution form of the code (interp/exec_form.h), made
  // on the first run; rebuilt when the code moved or grew since.
  const ExecStep *execSteps;
  const std::int32_t *execStepAt;
  const std::uint8_t *execCode;
  std::uint32_t execLength;
};

constexpr std::uint32_t kInitialCodeSize = 100;

// Called by installUnit for every procedure and class header of the unit's
// definition chains, with the name it is defined under (procedure name;
// class globalName). The run-time definition table plugs in here.
using DefinitionHook = void (*)(RequestContext &ctx, Ident name, CodeUnit &unit, std::uint32_t headerOffset);

enum class IcodeRefusal : std::uint8_t {
  None,          // the last load succeeded
  CannotOpen,    // no such file, or not readable
  NotIcode,      // wrong magic number
  WrongVersion,  // not version 104
  Stacking,      // built on another unit than the one loaded (or on none while one is)
  ReadError,     // short or inconsistent file: "Error reading icode file."
};

// The code generation state of a request.
struct HeapBlock;

struct CodeState {
  CodeUnit *installed;      // the unit the next one is stacked on; null before the first
  DefinitionHook enterDefinition;
  IcodeRefusal lastRefusal; // why the last loadIcode gave none
  EvalStack *stack;         // made on first use
  HeapBlock *heapBlocks;    // taken by heapBlock, freed with the state
};

void createCodeState(RequestContext &ctx);
void releaseCodeState(RequestContext &ctx);

// `bytes` of memory, 16-aligned, for the life of the request, outside the
// page's memory limit: the interpreter's own tables of the code, which must
// not make a page that fits its limit fail.
void *heapBlock(RequestContext &ctx, std::size_t bytes);

// A new unit with a 100-byte buffer of fill bytes and an empty position
// table, stacked on the installed unit, created now.
CodeUnit *newCodeUnit(RequestContext &ctx);

// Records that the instruction at codeOffset comes from pos. An offset that
// is not beyond the previous entry's is not kept (the earlier entry stays).
void addPosition(RequestContext &ctx, CodeUnit &unit, std::uint32_t codeOffset, Position pos);
// The unit's table; a loaded unit reads it from its icode file on first
// need (an unreadable table is empty, with the warning "Error reading
// icode file.").
const PositionTable *unitPositions(RequestContext &ctx, CodeUnit &unit);
// The position of the last entry at or before codeOffset; kNoPosition when none.
Position positionAt(RequestContext &ctx, CodeUnit &unit, std::uint32_t codeOffset);
// The entry exactly at codeOffset, or null.
const PositionEntry *positionEntryAt(RequestContext &ctx, CodeUnit &unit, std::uint32_t codeOffset);

inline Position entryPosition(const PositionEntry &e) {
  return {static_cast<std::uint16_t>(e.sourcePos), static_cast<std::uint16_t>(e.sourcePos >> 16),
          static_cast<std::uint16_t>(e.file)};
}
