#include "db/statement_profile.h"

#include <cctype>
#include <cstdio>

#include "core/configuration.h"
#include "core/context.h"
#include "core/general.h"
#include "core/value.h"
#include "db/database_state.h"

namespace {

constexpr std::string_view kHidden = "***";

bool startsWithWord(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size() || !equalsIgnoringCase(text.substr(at, word.size()), word)) return false;
  bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
  return before;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// The end of the value at `at`: a quoted literal (quotes doubled inside),
// or up to the next ';', blank or quote.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '\'' || text[at] == '"')) {
    char quote = text[at];
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] != quote) continue;
      if (i + 1 < text.size() && text[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
    return text.size();
  }
  std::size_t end = at;
  while (end < text.size() && text[end] != ';' && text[end] != '\'' && text[end] != '"' &&
         !std::isspace(static_cast<unsigned char>(text[end])))
    ++end;
  return end;
}

// Where the secret value of a keyword at `at` begins, or npos: "PWD=",
// "PASSWORD=", "PASSWORD 'x'", "IDENTIFIED BY 'x'".
std::size_t secretAt(std::string_view text, std::size_t at) {
  for (std::string_view key : {"pwd", "password"}) {
    if (!startsWithWord(text, at, key)) continue;
    std::size_t next = skipBlanks(text, at + key.size());
    if (next < text.size() && text[next] == '=') return skipBlanks(text, next + 1);
    if (key == "password" && next < text.size() && next > at + key.size() && text[next] == '\'') return next;
  }
  if (startsWithWord(text, at, "identified")) {
    std::size_t by = skipBlanks(text, at + 10);
    if (by > at + 10 && startsWithWord(text, by, "by")) {
      std::size_t value = skipBlanks(text, by + 2);
      if (value < text.size() && text[value] == '\'') return value;
    }
  }
  return std::string_view::npos;
}

std::string hideSecrets(std::string text, const std::vector<std::string_view> &secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size()))
      text.replace(at, secret.size(), kHidden);
  }
  return text;
}

std::string sqlLiteral(const Value &v) {
  switch (v.type) {
  case ValueType::Integer: return std::to_string(v.integer);
  case ValueType::Real: {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v.real);
    return text;
  }
  case ValueType::String: {
    std::string out = "'";
    for (char c : std::string_view(v.bytes ? v.bytes : "", v.length)) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  default: return "NULL";
  }
}

} // namespace

std::string withoutPasswords(std::string_view text, const std::vector<std::string_view> &secrets) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t value = secretAt(text, at);
    if (value == std::string_view::npos) {
      out += text[at++];
      continue;
    }
    out.append(text.substr(at, value - at));
    out += kHidden;
    at = valueEnd(text, value);
  }
  return hideSecrets(std::move(out), secrets);
}

std::string boundStatementText(std::string_view statement, const Tuple *parameters) {
  std::string out;
  int next = 0;
  char quote = 0;
  for (char c : statement) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      bool bound = parameters && next < parameters->count;
      out += bound ? sqlLiteral(parameters->fields[next].value) : "NULL";
      ++next;
      continue;
    }
    out += c;
  }
  return out;
}

std::size_t profileStatement(RequestContext &ctx, std::string_view text, std::uint64_t startNs, long long rows,
                             Position pos) {
  Profile &p = *ctx.profile;
  DatabaseState &db = databaseState(ctx);
  const Configuration &config = configurationInForce(ctx);
  std::vector<std::string_view> secrets = {db.password, config.text(Option::Passwd).value_or(""),
                                           config.text(Option::Sessionpasswd).value_or(""),
                                           config.text(Option::Mailpassword).value_or("")};
  ProfileStatement s;
  s.text = withoutPasswords(text, secrets);
  s.ns = profileClock() - startNs;
  s.rows = rows;
  const char *file = pos.file ? sourceFileName(ctx, pos.file) : nullptr;
  s.file = file ? file : "";
  s.line = pos.line;
  s.dataSource = withoutPasswords(db.dataSource, secrets);
  s.reused = db.odbc && db.odbc->reused;
  p.statements.push_back(std::move(s));
  return p.statements.size() - 1;
}
