// The walk over a loaded unit's code: every instruction from the start to the
// end (bodies are walked as they come, since they follow their instruction),
// renumbering identifier operands, then a second pass that checks every
// distance, link and header against the instruction starts the first pass
// found. Code that passes can be run and disassembled without bounds checks.
#include <cstdint>
#include <vector>

#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "codegen/icode_format.h"
#include "codegen/instruction.h"

namespace {

// One mark per code byte. A byte stays kInside until renumberPass decodes an instruction that
// begins there; kHeader is an instruction start too, set for procedure and class headers.
enum Mark : std::uint8_t { kInside = 0, kStart = 1, kHeader = 2 };

// Good for one run per unit: renumbering overwrites the operands in place, so a second run would
// map numbers that are already mapped. The steps of run depend on their order, as checkPass and
// checkUnit read the marks that renumberPass completes.
class CodeWalk {
public:
  CodeWalk(CodeUnit &unit, const std::uint16_t *map, std::uint32_t mapCount)
      : code_(unit.code), length_(unit.length), unit_(unit), map_(map), mapCount_(mapCount), marks_(unit.length) {}

  bool run() { return length_ > 0 && renumberPass() && checkPass() && checkUnit(); }

private:
  std::uint8_t *code_;
  std::uint32_t length_;
  CodeUnit &unit_;
  const std::uint16_t *map_;
  std::uint32_t mapCount_;
  std::vector<std::uint8_t> marks_;

  bool isStart(std::int64_t at) const { return at >= 0 && at < length_ && marks_[at] != kInside; }
  // An instruction start, or the end of the code.
  bool isBoundary(std::int64_t at) const { return at == length_ || isStart(at); }
  bool isHeader(std::int64_t at) const { return at >= 0 && at < length_ && marks_[at] == kHeader; }
  // An END is opcode 0, but a zero byte can also belong to an operand; the start mark tells them
  // apart.
  bool endsWithEnd(std::int64_t end) const { return isStart(end - 1) && code_[end - 1] == 0; }

  bool rename(std::uint8_t *field) {
    std::uint16_t number = readU16(field);
    if (number >= mapCount_) return false;
    writeU16(field, map_[number]);
    return true;
  }
  // The field is one byte wide, so the mapped number must fit it: 300 would be cut to 44 and call
  // another builtin. Number 0 is refused on both sides of the map.
  bool renameBuiltin(std::uint8_t *field) {
    if (*field == 0 || *field >= mapCount_ || map_[*field] == 0 || map_[*field] > 255) return false;
    *field = static_cast<std::uint8_t>(map_[*field]);
    return true;
  }

  bool renumberPass() {
    for (std::uint32_t at = 0; at < length_;) {
      Instruction ins;
      if (!decodeInstruction(code_, length_, at, ins)) return false;
      marks_[at] = ins.layout == Layout::Procedure || ins.layout == Layout::Class ? kHeader : kStart;
      if (!renameOperands(ins)) return false;
      at += ins.length;
    }
    return true;
  }

  bool renameOperands(const Instruction &ins) {
    std::uint8_t *at = code_ + ins.offset;
    switch (ins.layout) {
    case Layout::Name:
    case Layout::NameSkip: return rename(at + 2);
    case Layout::SlotName: return rename(at + 4);
    case Layout::Builtin: return renameBuiltin(at + 2);
    case Layout::Call:
      // With two arguments, their names are at 8 and 10, and the call's own name is at 2.
      for (int i = 0; i < callArgumentCount(at); ++i)
        if (!rename(at + 8 + 2 * i)) return false;
      return rename(at + 2);
    case Layout::Procedure:
      for (std::uint32_t i = 0; i < readU16(at + kProcEntryCount); ++i)
        if (!rename(at + kProcEntries + kEntrySize * i + kEntryName)) return false;
      return rename(at + kProcName);
    case Layout::Class:
      for (std::uint32_t i = 0; i < readU16(at + kClassInheritedCount); ++i)
        if (!rename(at + kClassInherited + 2 * i)) return false;
      return rename(at + kClassName) && rename(at + kClassGlobalName) && rename(at + kClassIdName);
    default: return true;
    }
  }

  // Runs after the whole first pass because a distance may lead forward, to an instruction that
  // would not be marked yet.
  bool checkPass() {
    for (std::uint32_t at = 0; at < length_;) {
      Instruction ins;
      decodeInstruction(code_, length_, at, ins); // the first pass decoded it
      if (!checkTargets(ins)) return false;
      at += ins.length;
    }
    return true;
  }

  bool checkTargets(const Instruction &ins) {
    const std::uint8_t *at = code_ + ins.offset;
    const std::int64_t from = ins.offset;
    switch (ins.layout) {
    case Layout::Jump:
    case Layout::JumpFar: {
      std::int64_t target = from + jumpDistance(at, ins.layout);
      // A BREAK must land on an instruction of the plain Jump layout, not just on an instruction
      // start.
      if (ins.op == Op::BREAK) return isStart(target) && opcodeInfo(code_[target]).layout == Layout::Jump;
      return isStart(target);
    }
    case Layout::NameSkip:
    // A skip of 0 would lead back to the instruction itself, which is a valid start, so it is
    // refused separately.
    case Layout::SlotSkip: return readU16(at + 4) > 0 && isStart(from + readU16(at + 4));
    case Layout::Body: return checkBodyEnd(from, ins.length, readU16(at + 2));
    case Layout::Forin: {
      // The body has two parts, each closed by an END: with a total of 20 and a separator of 12,
      // ENDs are needed at 11 and 19.
      std::int64_t separator = from + readU16(at + 4);
      return checkBodyEnd(from, ins.length, readU16(at + 2)) && separator > from + ins.length &&
             separator < from + readU16(at + 2) && isStart(separator) && endsWithEnd(separator);
    }
    case Layout::Query: return checkQuery(at, from, ins.length);
    case Layout::Call: {
      std::uint32_t end = callBodyEnd(at);
      return end == 0 || (end > ins.length && isBoundary(from + end));
    }
    case Layout::Procedure: return checkProcedure(at, from);
    case Layout::Class: return checkClass(at, from);
    default: return true;
    }
  }

  // The total counts the head as well. A 4-byte head at 10 with total 9 ends at 19, so an END must
  // sit at 18, and 19 must be an instruction start or the end of the code.
  bool checkBodyEnd(std::int64_t from, std::uint32_t headLength, std::uint32_t total) const {
    return total > headLength && isBoundary(from + total) && endsWithEnd(from + total);
  }

  bool checkQuery(const std::uint8_t *at, std::int64_t from, std::uint32_t headLength) const {
    std::uint32_t total = readU16(at + 2);
    if (!checkBodyEnd(from, headLength, total)) return false;
    for (int i = 0; i < kQuerySections; ++i) {
      std::uint32_t section = readU16(at + 4 + 2 * i);
      // Offset 0 marks an absent section; a present one may begin right behind the head but must
      // lie before the body's end.
      if (section != 0 && (section < headLength || section >= total || !isStart(from + section))) return false;
    }
    return true;
  }

  // A link is unset or leads forward to another header.
  bool checkLink(std::int64_t from, std::uint32_t link) const {
    if (link == kNoLink) return true;
    // Since links lead only forward, following a chain must come to an end.
    auto distance = static_cast<std::int32_t>(link);
    return distance > 0 && isHeader(from + distance);
  }

  bool checkProcedure(const std::uint8_t *at, std::int64_t from) const {
    std::int16_t back = readI16(at + kProcBack);
    std::uint16_t parameters = readU16(at + kProcParameters);
    std::uint16_t slots = readU16(at + kProcSlots);
    std::uint16_t entries = readU16(at + kProcEntryCount);
    std::uint16_t marker = readU16(at + kProcTupleMarker);
    // The procedure's code lies before its header, so the distance back must be negative.
    if (back >= 0 || !isStart(from + back) || !checkLink(from, readU32(at + kProcLink))) return false;
    if (parameters > entries || (marker != kNoTupleMarker && marker >= parameters)) return false;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t *entry = at + kProcEntries + kEntrySize * i;
      std::uint16_t slot = readU16(entry + kEntrySlot);
      if (entry[kEntryHasDefault] > 1 || (slot != kNoSlot && slot >= slots)) return false;
    }
    return true;
  }

  bool checkClass(const std::uint8_t *at, std::int64_t from) const {
    std::uint32_t constructor = readU32(at + kClassConstructor);
    if (constructor != kNoLink) {
      std::int64_t target = from + static_cast<std::int32_t>(constructor);
      // isHeader comes first: it makes sure the target is inside the code before the opcode there
      // is read. The constructor may lie on either side of the class header.
      if (!isHeader(target) || !isProcedureHeader(code_[target])) return false;
    }
    return checkLink(from, readU32(at + kClassMembers)) && checkLink(from, readU32(at + kClassLink));
  }

  // The unit's entry points, and an END last so that no run leaves the code.
  bool checkUnit() const {
    if (!isStart(unit_.mainOffset) || (unit_.initOffset != -1 && !isStart(unit_.initOffset))) return false;
    if (unit_.firstDefinition != -1 && !isHeader(unit_.firstDefinition)) return false;
    return endsWithEnd(length_);
  }
};

} // namespace

// After a false result the code may be renumbered in part, since the walk stops at the first
// instruction it refuses.
bool checkAndRenumberCode(CodeUnit &unit, const std::uint16_t *map, std::uint32_t mapCount) {
  return CodeWalk(unit, map, mapCount).run();
}
