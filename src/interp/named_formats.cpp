#include "interp/named_formats.h"

#include "core/context.h"
#include "core/environment.h"
#include "core/runtime_error.h"
#include "interp/computed_text.h"
#include "interp/interpreter.h"
#include "interp/sql_literal.h"

void printQuoted(RequestContext &ctx, const Value &v, DisplayMode mode) {
  if (collecting(ctx)) {
    writeSqlLiteral(ctx, Value2Char(ctx, v));
    return;
  }
  sinkPutChar(ctx, '"');
  printDefault(ctx, v, toFile(ctx) ? DisplayMode::Raw : mode);
  sinkPutChar(ctx, '"');
}

void printHostVariable(Machine &m, const Value &v) {
  if (!collecting(m.ctx)) {
    printQuoted(m.ctx, v, DisplayMode::Raw);
    return;
  }
  if (m.hostVars.type != ValueType::Tuple || !m.hostVars.tuple) runtimeError(m.ctx, kHostVariableOutside);
  // Numbers are kept as they are: the statement binds Integers and Reals
  // with their own types, and a number must not arrive as NULL.
  bool kept = v.type == ValueType::String || v.type == ValueType::Integer || v.type == ValueType::Real;
  // Other types still append a field, holding Null, so each '?' written here has its own field in
  // the same order.
  Value stored = kept ? shareValue(m.ctx, v) : nullValue();
  appendField(m.ctx, m.hostVars.tuple, kNoIdent)->value = stored;
  sinkPutChar(m.ctx, '?');
}

void printWithFormat(Machine &m, std::uint8_t code, const Value &v) {
  switch (static_cast<FormatCode>(code)) {
  case FormatCode::Html: printDefault(m.ctx, v, DisplayMode::Raw); break;
  case FormatCode::Default: printDefault(m.ctx, v, DisplayMode::Html); break;
  case FormatCode::Quoted: printQuoted(m.ctx, v, DisplayMode::Html); break;
  case FormatCode::Furl: Value2CharUrl(m.ctx, v); break;
  case FormatCode::Korvex:
    // Values other than strings print nothing and raise no error.
    if (v.type == ValueType::String) interpretString(m.ctx, v, m.hostVars);
    break;
  case FormatCode::Hstv: printHostVariable(m, v); break;
  default: runtimeError(m.ctx, kInvalidFormat);
  }
}
