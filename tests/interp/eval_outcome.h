// Running one value operation in a request of its own and describing what
// came of it as text: the result ("Integer 3", "String \"ab\" temporary"),
// or the fatal error that ended the request ("error: Division by zero"),
// preceded by any messages it stored ("[3] text; ").
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "core/abort.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/value.h"
#include "support/request_fixture.h"

inline Value text(const char *literal) {
  return stringValue(const_cast<char *>(literal), static_cast<std::uint32_t>(std::char_traits<char>::length(literal)));
}

inline std::string describe(const Value &v) {
  std::string out;
  char number[64];
  switch (v.type) {
  case ValueType::Error: out = "Error"; break;
  case ValueType::Null: out = "Null"; break;
  case ValueType::Integer: out = "Integer " + std::to_string(v.integer); break;
  case ValueType::Real:
    std::snprintf(number, sizeof number, "%.17g", v.real);
    out = std::string("Real ") + number;
    break;
  case ValueType::Boolean: out = v.integer ? "Boolean true" : "Boolean false"; break;
  case ValueType::String: out = "String \"" + std::string(v.bytes ? v.bytes : "", v.length) + "\""; break;
  case ValueType::Tuple: out = "Tuple"; break;
  case ValueType::Closure: out = "Closure"; break;
  default: out = "type " + std::to_string(static_cast<int>(v.type));
  }
  if (v.flags & kTemporary) out += " temporary";
  if (v.flags & kReadOnly) out += " readOnly";
  return out;
}

inline std::string storedMessages(RequestContext &ctx) {
  std::string out;
  for (const Message *m = ctx.errors->messageHead; m; m = m->next)
    if (m->form == kTextMessage || m->form == kTextMessageWithInfo)
      out += "[" + std::to_string(m->messageClass) + "] " + (m->text ? m->text : "") + "; ";
  return out;
}

// The fatal error text of the log line: "<text> <info>" without a trailing blank.
inline std::string loggedError(const std::string &log) {
  const std::string lead = "korvex request exited: Fatal error ";
  std::size_t at = log.rfind(lead);
  if (at == std::string::npos) return "(no log line) " + log;
  std::string message = log.substr(at + lead.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

inline std::string outcome(const std::function<Value(RequestContext &)> &operation) {
  RequestFixture request;
  try {
    Value result = operation(request.context());
    return storedMessages(request.context()) + describe(result);
  } catch (const RequestAborted &) {
    return storedMessages(request.context()) + "error: " + loggedError(request.errorLog());
  }
}
