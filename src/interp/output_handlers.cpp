// The output instructions: PRINT, PRINT_FORMAT, PRINT_FORMATTED and the
// database field placeholders.
#include "codegen/opcodes.h"
#include "interp/format_string.h"
#include "interp/handlers.h"
#include "interp/named_formats.h"
#include "interp/print_value.h"

namespace {

void releaseIfTemporary(Machine &m, Value &v) {
  if (isTemporary(v) && needsRelease(v)) releaseValue(m.ctx, v);
}

// The variable or field name a value was loaded under.
Ident slotName(const StackSlot &slot) {
  if (slot.placeIdent) return slot.placeIdent;
  return slot.placeField ? slot.placeField->ident : kNoIdent;
}

} // namespace

int handlePrint(Machine &m) {
  needSlots(m, 1);
  Value &v = m.stack.top->value;
  printDefault(m.ctx, v, printMode(m.ctx));
  releaseIfTemporary(m, v);
  popSlot(m.stack);
  ++m.ip;
  return kContinue;
}

int handlePrintFormat(Machine &m) {
  needSlots(m, 1);
  if (m.ip + 2 > m.end) invalidToken(m);
  Value &v = m.stack.top->value;
  printWithFormat(m, m.ip[1], v);
  releaseIfTemporary(m, v);
  popSlot(m.stack);
  m.ip += 2;
  return kContinue;
}

// The value below, the format string on top (`<? value fmt>` evaluates the
// value first).
int handlePrintFormatted(Machine &m) {
  needSlots(m, 2);
  StackSlot &formatSlot = *m.stack.top;
  StackSlot &valueSlot = *(m.stack.top - 1);
  printFormatted(m, valueSlot.value, slotName(valueSlot), formatSlot.value);
  releaseIfTemporary(m, formatSlot.value);
  releaseIfTemporary(m, valueSlot.value);
  popSlot(m.stack);
  popSlot(m.stack);
  ++m.ip;
  return kContinue;
}

