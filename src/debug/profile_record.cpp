#include "debug/profile_record.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>

using nlohmann::json;

namespace {

[[noreturn]] void malformed(const std::string &what) {
  throw std::runtime_error("not a korvex profile: " + what);
}

enum class Need { Required, Optional };

// The member `key` of `object`, null when it is absent and optional.
const json *member(const json &object, const char *key, const std::string &where, Need need) {
  auto found = object.find(key);
  if (found != object.end() && !found->is_null()) return &*found;
  if (need == Need::Required) malformed(where + " has no \"" + key + "\"");
  return nullptr;
}

std::string text(const json &object, const char *key, const std::string &where, Need need = Need::Required) {
  const json *value = member(object, key, where, need);
  if (!value) return {};
  if (!value->is_string()) malformed(where + ": \"" + key + "\" is not a string");
  return value->get<std::string>();
}

std::int64_t integer(const json &object, const char *key, const std::string &where, std::int64_t least = 0,
                     Need need = Need::Required) {
  const json *value = member(object, key, where, need);
  if (!value) return 0;
  bool whole = value->is_number_integer() &&
               !(value->is_number_unsigned() &&
                 value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  if (!whole || value->get<std::int64_t>() < least)
    malformed(where + ": \"" + key + "\" is not a whole number of at least " + std::to_string(least));
  return value->get<std::int64_t>();
}

// The array `key`, or an empty one when the profile has none.
const json &list(const json &object, const char *key) {
  static const json empty = json::array();
  const json *value = member(object, key, "the profile", Need::Optional);
  if (!value) return empty;
  if (!value->is_array()) malformed("\"" + std::string(key) + "\" is not an array");
  return *value;
}

// Each element of the array `key`, checked to be an object and read by `read`.
template <typename Record, typename Read> std::vector<Record> records(const json &top, const char *key, Read read) {
  std::vector<Record> out;
  for (const json &element : list(top, key)) {
    std::string where = std::string(key) + "[" + std::to_string(out.size()) + "]";
    if (!element.is_object()) malformed(where + " is not an object");
    out.push_back(read(element, where));
  }
  return out;
}

class TreeReader {
public:
  explicit TreeReader(std::vector<StoredFunction> &functions) : functions_(functions) {}

  StoredNode read(const json &node, int depth) {
    if (depth > kProfileMaxDepth)
      malformed("the call tree is deeper than " + std::to_string(kProfileMaxDepth) + " levels");
    std::string where = "a call tree node at depth " + std::to_string(depth);
    if (!node.is_object()) malformed(where + " is not an object");
    StoredNode out;
    out.function = function(node, where);
    out.count = integer(node, "count", where);
    out.totalNs = integer(node, "total_ns", where);
    out.selfNs = integer(node, "self_ns", where);
    const json *children = member(node, "children", where, Need::Optional);
    if (children && !children->is_array()) malformed(where + ": \"children\" is not an array");
    std::int64_t childrenNs = 0;
    if (children)
      for (const json &child : *children) {
        out.children.push_back(read(child, depth + 1));
        childrenNs = saturatingSum(childrenNs, out.children.back().spanNs);
      }
    out.spanNs = std::max(out.totalNs, childrenNs);
    return out;
  }

private:
  std::size_t function(const json &node, const std::string &where) {
    StoredFunction f{text(node, "kind", where), text(node, "name", where), text(node, "file", where, Need::Optional),
                      integer(node, "line", where, 0, Need::Optional)};
    auto [place, added] = index_.try_emplace(std::tie(f.kind, f.name, f.file, f.line), functions_.size());
    if (added) functions_.push_back(std::move(f));
    return place->second;
  }

  std::vector<StoredFunction> &functions_;
  std::map<std::tuple<std::string, std::string, std::string, std::int64_t>, std::size_t> index_;
};

StoredStatement readStatement(const json &s, const std::string &where) {
  return {text(s, "text", where),
          integer(s, "ns", where),
          integer(s, "rows", where, -1, Need::Optional),
          text(s, "file", where, Need::Optional),
          integer(s, "line", where, 0, Need::Optional),
          text(s, "datasource", where, Need::Optional),
          text(s, "connection", where, Need::Optional)};
}

StoredFileTime readFileTime(const json &f, const std::string &where) {
  return {text(f, "file", where), integer(f, "ns", where)};
}

StoredSession readSession(const json &s, const std::string &where) {
  return {text(s, "name", where, Need::Optional), integer(s, "ns", where),
          integer(s, "lock_wait_ns", where, 0, Need::Optional)};
}

StoredTag readTag(const json &t, const std::string &where) {
  return {text(t, "tag", where), text(t, "file", where, Need::Optional), integer(t, "line", where, 0, Need::Optional),
          integer(t, "ns", where)};
}

json parsed(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception &e) { // a syntax error, or a number past a double's range
    malformed(std::string("the text is not JSON (") + e.what() + ")");
  }
}

} // namespace

StoredProfile readProfile(std::string_view jsonText) {
  json top = parsed(jsonText);
  if (!top.is_object() || top.value("format", json()) != "korvex-profile")
    malformed("it is not a \"korvex-profile\" document");
  if (top.value("version", json()) != 1) malformed("its version is not 1");
  const std::string where = "the profile";
  StoredProfile p;
  p.id = text(top, "id", where);
  p.started = text(top, "started", where, Need::Optional);
  p.method = text(top, "method", where);
  p.path = text(top, "path", where);
  p.page = text(top, "page", where, Need::Optional);
  p.status = integer(top, "status", where);
  p.contentType = text(top, "content_type", where, Need::Optional);
  p.totalNs = integer(top, "total_ns", where);
  p.peakMemoryBytes = integer(top, "peak_memory_bytes", where, 0, Need::Optional);
  p.outputBytes = integer(top, "output_bytes", where, 0, Need::Optional);
  const json *truncated = member(top, "truncated", where, Need::Optional);
  p.truncated = truncated && truncated->is_boolean() && truncated->get<bool>();
  p.calls = TreeReader(p.functions).read(*member(top, "calls", where, Need::Required), 1);
  p.statements = records<StoredStatement>(top, "statements", readStatement);
  p.includes = records<StoredFileTime>(top, "includes", readFileTime);
  p.compiles = records<StoredFileTime>(top, "compiles", readFileTime);
  p.sessions = records<StoredSession>(top, "sessions", readSession);
  p.tags = records<StoredTag>(top, "tags", readTag);
  return p;
}
