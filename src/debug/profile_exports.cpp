// The downloads of a profile: callgrind's format for KCachegrind and
// QCachegrind, and speedscope's file format.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "debug/profile_record.h"
#include "debug/profile_view.h"

namespace {

// A callgrind file takes one name a line, and an empty cfl= means "the
// caller's file": a built-in gets a file name of its own.
std::string callgrindName(std::string_view name) {
  if (name.empty()) return "[built-in]";
  std::string out(name);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

struct Edge {
  std::int64_t count = 0;
  std::int64_t inclusiveNs = 0;
};

// What callgrind holds of each function: its self cost and its calls.
struct CallgrindFunction {
  std::int64_t selfNs = 0;
  std::vector<std::size_t> calleeOrder; // callees in the order of their first call
  std::map<std::size_t, Edge> calls;
};

// Sums the tree into functions. A call's inclusive time counts only where
// its callee is not running already further up: the time of a recursive call
// lies inside the outer call's, and callgrind's readers add up the calls into
// a function to get its inclusive cost.
class CallgrindSums {
public:
  explicit CallgrindSums(const StoredProfile &p) : functions(p.functions.size()), running_(p.functions.size(), 0) {
    add(p.calls);
  }
  std::vector<CallgrindFunction> functions;

private:
  void add(const StoredNode &node) {
    CallgrindFunction &caller = functions[node.function];
    caller.selfNs = saturatingSum(caller.selfNs, node.selfNs);
    ++running_[node.function];
    for (const StoredNode &child : node.children) {
      auto [edge, first] = caller.calls.try_emplace(child.function);
      if (first) caller.calleeOrder.push_back(child.function);
      edge->second.count = saturatingSum(edge->second.count, child.count);
      if (running_[child.function] == 0)
        edge->second.inclusiveNs = saturatingSum(edge->second.inclusiveNs, child.totalNs);
      add(child);
    }
    --running_[node.function];
  }
  std::vector<int> running_;
};

// Names as callgrind shows them: a function's name, set apart by its kind and
// line where two functions of one file share it (the readers know a function
// by file and name).
std::vector<std::string> callgrindFunctionNames(const StoredProfile &p) {
  std::map<std::pair<std::string, std::string>, int> sharing;
  for (const StoredFunction &f : p.functions) ++sharing[{f.file, f.name}];
  std::vector<std::string> names;
  for (const StoredFunction &f : p.functions) {
    std::string name = f.name;
    if (sharing[{f.file, f.name}] > 1) name += " (" + f.kind + ", line " + std::to_string(f.line) + ")";
    names.push_back(callgrindName(name));
  }
  return names;
}

// Names compressed as "(n) name" at their first use and "(n)" after it, which
// also keeps a name that starts with "(" from being read as a number.
class NameTable {
public:
  std::string operator()(const std::string &name) {
    auto [place, added] = numbers_.try_emplace(name, numbers_.size() + 1);
    std::string number = "(" + std::to_string(place->second) + ")";
    return added ? number + " " + name : number;
  }

private:
  std::map<std::string, std::size_t> numbers_;
};

} // namespace

std::string profileCallgrind(std::string_view profileJson) {
  StoredProfile p = readProfile(profileJson);
  CallgrindSums sums(p);
  std::vector<std::string> names = callgrindFunctionNames(p);
  NameTable files, functions;
  std::string out = "# callgrind format\nversion: 1\ncreator: korvex\n";
  out += "cmd: " + callgrindName(p.method + " " + p.path) + "\n";
  out += "positions: line\nevents: ns\n";
  out += "summary: " + std::to_string(p.calls.totalNs) + "\n";
  for (std::size_t i = 0; i < p.functions.size(); ++i) {
    const StoredFunction &caller = p.functions[i];
    const CallgrindFunction &sum = sums.functions[i];
    out += "\nfl=" + files(callgrindName(caller.file)) + "\n";
    out += "fn=" + functions(names[i]) + "\n";
    out += std::to_string(caller.line) + " " + std::to_string(sum.selfNs) + "\n";
    for (std::size_t callee : sum.calleeOrder) {
      const Edge &edge = sum.calls.at(callee);
      out += "cfl=" + files(callgrindName(p.functions[callee].file)) + "\n";
      out += "cfn=" + functions(names[callee]) + "\n";
      out += "calls=" + std::to_string(edge.count) + " " + std::to_string(p.functions[callee].line) + "\n";
      out += std::to_string(caller.line) + " " + std::to_string(edge.inclusiveNs) + "\n";
    }
  }
  return out;
}

namespace {

using nlohmann::json;

void addEvents(const StoredNode &node, std::int64_t at, json &events) {
  events.push_back({{"type", "O"}, {"frame", node.function}, {"at", at}});
  std::int64_t childAt = at;
  for (const StoredNode &child : node.children) {
    addEvents(child, childAt, events);
    childAt = saturatingSum(childAt, child.spanNs);
  }
  events.push_back({{"type", "C"}, {"frame", node.function}, {"at", saturatingSum(at, node.spanNs)}});
}

json speedscopeFrames(const StoredProfile &p) {
  json frames = json::array();
  for (const StoredFunction &f : p.functions) {
    json frame = {{"name", f.name}};
    if (!f.file.empty()) {
      frame["file"] = f.file;
      frame["line"] = f.line;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

} // namespace

std::string profileSpeedscope(std::string_view profileJson) {
  StoredProfile p = readProfile(profileJson);
  json events = json::array();
  addEvents(p.calls, 0, events);
  json profile = {{"type", "evented"},      {"name", p.method + " " + p.path}, {"unit", "nanoseconds"},
                  {"startValue", 0},        {"endValue", p.calls.spanNs},    {"events", std::move(events)}};
  json file = {{"$schema", "https://www.speedscope.app/file-format-schema.json"},
               {"name", "korvex profile " + p.id},
               {"exporter", "korvex"},
               {"activeProfileIndex", 0},
               {"shared", {{"frames", speedscopeFrames(p)}}},
               {"profiles", json::array({std::move(profile)})}};
  return file.dump();
}
