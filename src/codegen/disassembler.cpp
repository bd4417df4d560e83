#include "codegen/disassembler.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "codegen/instruction.h"
#include "core/idents.h"
#include "core/positions.h"

namespace {

constexpr std::size_t kShownText = 40; // bytes of a TEXT shown before "..."
// Columns count from 0 at the start of a line. The offset and two blanks take 8, so an opcode name
// of up to 17 characters keeps the operands aligned.
constexpr int kOperandColumn = 26;
constexpr int kPositionColumn = 72;

// Covers the codes that do not print as themselves. byteOperand must ask here first, since 108 or
// 110 would otherwise come out as the letters l and n; null sends it on to its other forms.
const char *operatorSpelling(std::uint8_t code) {
  switch (code) {
  case 108: return "<=";
  case 103: return ">=";
  case 101: return "==";
  case 35: return "!=";
  case 110: return "&&";
  case 111: return "||";
  case 95: return "-";
  default: return nullptr;
  }
}

// Keeps references to the context, the unit and the options, so it must not outlive them. run
// moves the text out, so one object serves one listing.
class Listing {
public:
  Listing(RequestContext &ctx, CodeUnit &unit, const DisassemblyOptions &options)
      : ctx_(ctx), unit_(unit), options_(options) {}

  std::string run() {
    printf("unit: %u bytes, main %d, init %d, first definition %d, slots %u\n", unit_.length, unit_.mainOffset,
           unit_.initOffset, unit_.firstDefinition, unit_.slotCount);
    for (std::uint32_t at = 0; at < unit_.length;) {
      Instruction ins;
      // The start of the next instruction is known only from the length of this one, so after a
      // failed decode there is nowhere to go on from.
      if (!decodeInstruction(unit_.code, unit_.length, at, ins)) {
        printf("%6u  ?? byte %u is no instruction here; the listing ends\n", at, unit_.code[at]);
        break;
      }
      if (ins.layout != Layout::Pad) line(ins, padBefore(at));
      at += ins.length;
    }
    return std::move(out_);
  }

private:
  RequestContext &ctx_;
  CodeUnit &unit_;
  const DisassemblyOptions &options_;
  std::string out_;
  std::size_t lineStart_ = 0;

  // The offset of the fill byte in front of the instruction at `at`, or at
  // itself: a position noted before alignment belongs to the instruction.
  std::uint32_t padBefore(std::uint32_t at) const {
    // The test for at > 0 keeps the read of the previous byte inside the buffer. For an aligned
    // instruction at 12 with fill at 11 the result is 11. The byte before may also be an operand
    // that happens to equal the fill byte; position copes with that by trying the instruction's
    // own offset first.
    return at % 2 == 0 && at > 0 && unit_.code[at - 1] == kFillByte && isAligned(opcodeInfo(unit_.code[at]).layout)
               ? at - 1
               : at;
  }

  // The format attribute counts the hidden object pointer as argument 1, hence 2 and 3. One call
  // adds at most 511 bytes: vsnprintf returns the length it would have needed, so a longer result
  // is cut to what the buffer holds.
  void printf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) out_.append(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
  }
  void padTo(int column) {
    std::size_t width = out_.size() - lineStart_;
    // A line already at or past the column still gets one blank, so the next part never runs into
    // the last one.
    out_.append(width < static_cast<std::size_t>(column) ? column - width : 1, ' ');
  }

  void name(std::uint16_t id) {
    const char *spelling = identText(ctx_, id);
    if (id == 0) out_ += '-';
    else if (!spelling) printf("?#%u", id);
    else if (options_.identNumbers) printf("%s#%u", spelling, id);
    else out_ += spelling;
  }
  // Escapes keep the text on one line: byte 1 becomes \x01. The dots stand outside the closing
  // quote, so they cannot be taken for part of the text.
  void quoted(const std::uint8_t *text, std::size_t length, std::size_t shown) {
    out_ += '"';
    for (std::size_t i = 0; i < length && i < shown; ++i) {
      unsigned char c = text[i];
      if (c == '"' || c == '\\') printf("\\%c", c);
      else if (c == '\n') out_ += "\\n";
      else if (c == '\t') out_ += "\\t";
      else if (c < 32 || c >= 127) printf("\\x%02x", c);
      else out_ += static_cast<char>(c);
    }
    out_ += length > shown ? "\"..." : "\"";
  }
  // Distances count from the opcode's own offset, not from the end of the instruction: a jump at
  // 100 with distance -20 shows 80. The sum is 64 bits wide so that a negative distance does not
  // wrap.
  void target(const char *label, std::int64_t from, std::int64_t distance) {
    printf("%s%lld", label, static_cast<long long>(from + distance));
  }

  void line(const Instruction &ins, std::uint32_t noted) {
    lineStart_ = out_.size();
    printf("%6u  %s", ins.offset, opcodeName(ins.op));
    padTo(kOperandColumn);
    operands(ins);
    if (options_.positions) position(noted, ins.offset);
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    out_ += '\n';
    // Written after the line break, because the entries take lines of their own below the header's
    // line and its position.
    if (ins.layout == Layout::Procedure) entries(unit_.code + ins.offset);
  }

  void position(std::uint32_t from, std::uint32_t offset) {
    const PositionEntry *entry = positionEntryAt(ctx_, unit_, offset);
    if (!entry && from != offset) entry = positionEntryAt(ctx_, unit_, from);
    if (!entry) return;
    Position pos = entryPosition(*entry);
    padTo(kPositionColumn);
    printf("; %s %u:%u", pos.file ? sourceFileName(ctx_, pos.file) : "(no file)", pos.line, pos.column);
  }

  void operands(const Instruction &ins) {
    const std::uint8_t *at = unit_.code + ins.offset;
    switch (ins.layout) {
    case Layout::Byte: byteOperand(ins.op, at[1]); break;
    case Layout::Int8: printf("%d", static_cast<std::int8_t>(at[1])); break;
    case Layout::Int16: printf("%d", readI16(at + 2)); break;
    case Layout::Int32: printf("%d", readI32(at + 2)); break;
    case Layout::Builtin:
      name(at[2]);
      printf(" (%u args)", at[1]);
      break;
    case Layout::Value: valueOperand(at + 1); break;
    // The subtracted bytes are those around the text: the opcode and one byte behind it here, four
    // in front and two behind for String, four in front and none behind for Text. A short string
    // of 5 bytes thus has length 7.
    case Layout::ShortString: quoted(at + 1, ins.length - 2, SIZE_MAX); break;
    case Layout::String: quoted(at + 4, ins.length - 6, SIZE_MAX); break;
    case Layout::Text:
      quoted(at + 4, ins.length - 4, kShownText);
      printf(" (%u bytes)", ins.length - 4);
      break;
    case Layout::Jump:
    case Layout::JumpFar: target("-> ", ins.offset, jumpDistance(at, ins.layout)); break;
    case Layout::Name: name(readU16(at + 2)); break;
    case Layout::Slot: printf("slot %u", readU16(at + 2)); break;
    case Layout::SlotName:
      printf("slot %u ", readU16(at + 2));
      name(readU16(at + 4));
      break;
    case Layout::NameSkip:
      name(readU16(at + 2));
      target(" skip -> ", ins.offset, readU16(at + 4));
      break;
    case Layout::SlotSkip:
      printf("slot %u", readU16(at + 2));
      target(" skip -> ", ins.offset, readU16(at + 4));
      break;
    case Layout::Body: target("end -> ", ins.offset, readU16(at + 2)); break;
    case Layout::Forin:
      target("separator -> ", ins.offset, readU16(at + 4));
      target(" end -> ", ins.offset, readU16(at + 2));
      break;
    case Layout::Query: queryOperands(at, ins.offset); break;
    case Layout::Call: callOperands(at, ins.offset); break;
    case Layout::Procedure: procedureOperands(at, ins.offset); break;
    case Layout::Class: classOperands(at, ins.offset); break;
    default: break;
    }
  }

  void byteOperand(Op op, std::uint8_t code) {
    if (op == Op::PRINT_FORMAT) {
      printf("format %u", code);
      return;
    }
    const char *spelling = operatorSpelling(code);
    if (spelling) printf("%s", spelling);
    else if (code >= 33 && code < 127) printf("%c", code);
    else printf("operator %u", code);
  }

  void valueOperand(const std::uint8_t *bytes) {
    Value v;
    decodeValueConstant(bytes, v); // decodeInstruction checked it
    switch (v.type) {
    // Seventeen significant digits are enough to tell any two doubles apart.
    case ValueType::Real: printf("Real %.17g", v.real); break;
    case ValueType::Integer: printf("Integer %d", v.integer); break;
    case ValueType::Boolean: printf("Boolean %s", v.integer ? "true" : "false"); break;
    case ValueType::Null: printf("Null"); break;
    default: printf("Error"); break;
    }
  }

  void queryOperands(const std::uint8_t *at, std::uint32_t offset) {
    target("end -> ", offset, readU16(at + 2));
    printf(" sections");
    for (int i = 0; i < kQuerySections; ++i) {
      std::uint16_t section = readU16(at + 4 + 2 * i);
      // A zero field means the section is absent. For a query at 200, the value 30 in field 1
      // prints as 1->230.
      if (section) printf(" %d->%u", i, offset + section);
    }
  }

  void callOperands(const std::uint8_t *at, std::uint32_t offset) {
    name(callName(at));
    out_ += " (";
    for (int i = 0; i < callArgumentCount(at); ++i) {
      if (i) out_ += ", ";
      name(callArgumentName(at, i));
    }
    out_ += ')';
    if (callBodyEnd(at)) target(" body end -> ", offset, callBodyEnd(at));
  }

  void link(const char *label, std::uint32_t offset, std::uint32_t value) {
    printf("%s", label);
    // The link is stored unsigned but added as a signed number, so it can lead backwards:
    // 0xFFFFFF9C in a header at 500 gives 400. kNoLink has to be tested first, or it would be
    // shown as an offset.
    if (value == kNoLink) out_ += '-';
    else printf("%lld", static_cast<long long>(offset) + static_cast<std::int32_t>(value));
  }

  void procedureOperands(const std::uint8_t *at, std::uint32_t offset) {
    name(readU16(at + kProcName));
    // The stored distance is negative because the code lies in front of its header: -120 in a
    // header at 300 gives 180.
    target(" code ", offset, readI16(at + kProcBack));
    link(" next ", offset, readU32(at + kProcLink));
    printf(" flags %u params %u slots %u marker ", readU16(at + kProcFlags), readU16(at + kProcParameters),
           readU16(at + kProcSlots));
    std::uint16_t marker = readU16(at + kProcTupleMarker);
    if (marker == kNoTupleMarker) out_ += '-';
    else printf("%u", marker);
  }

  void entries(const std::uint8_t *at) {
    for (std::uint32_t i = 0; i < readU16(at + kProcEntryCount); ++i) {
      const std::uint8_t *e = at + kProcEntries + kEntrySize * i;
      printf("        %s kind %u ", e[kEntryKind] == kSlotEntryKind ? "slot " : "param", e[kEntryKind]);
      name(readU16(e + kEntryName));
      if (e[kEntryHasDefault]) out_ += " default";
      std::uint16_t slot = readU16(e + kEntrySlot);
      if (slot != kNoSlot) printf(" slot %u", slot);
      out_ += '\n';
    }
  }

  void classOperands(const std::uint8_t *at, std::uint32_t offset) {
    name(readU16(at + kClassName));
    out_ += " global ";
    name(readU16(at + kClassGlobalName));
    printf(" flags %u", readU16(at + kClassFlags));
    link(" constructor ", offset, readU32(at + kClassConstructor));
    link(" members ", offset, readU32(at + kClassMembers));
    link(" next ", offset, readU32(at + kClassLink));
    // Either field alone is enough to show the id part, so a header in which only one of them is
    // set can be noticed.
    if (readU16(at + kClassIdPosition) || readU16(at + kClassIdName)) {
      printf(" id %u ", readU16(at + kClassIdPosition));
      name(readU16(at + kClassIdName));
    }
    std::uint16_t inherited = readU16(at + kClassInheritedCount);
    if (inherited) out_ += " inherits";
    for (std::uint16_t i = 0; i < inherited; ++i) {
      out_ += ' ';
      name(readU16(at + kClassInherited + 2 * i));
    }
  }
};

} // namespace

std::string disassemble(RequestContext &ctx, CodeUnit &unit, const DisassemblyOptions &options) {
  return Listing(ctx, unit, options).run();
}
