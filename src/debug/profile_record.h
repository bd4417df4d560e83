// A stored profile read back from its JSON text: the records the profile
// page, the flame graph and the exports are drawn from. Reading checks every
// field it uses, so a damaged or foreign file ends in one clear message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One callee as the exports name it: calls of the same kind, name, file and
// line are one function wherever they stand in the tree.
struct StoredFunction {
  std::string kind; // page, def, method, environment, builtin, include
  std::string name;
  std::string file; // "" for a built-in
  std::int64_t line = 0;
};

// Every call of one function from one parent node.
struct StoredNode {
  std::size_t function = 0; // index into StoredProfile::functions
  std::int64_t count = 0;
  std::int64_t totalNs = 0;
  std::int64_t selfNs = 0;
  // The node's length on a time line (flame graph, speedscope): its total, or
  // its children's lengths where those add up to more, so that children laid
  // one after another always fit inside their parent.
  std::int64_t spanNs = 0;
  std::vector<StoredNode> children;
};

struct StoredStatement {
  std::string text;
  std::int64_t ns = 0;
  std::int64_t rows = -1; // -1: unknown
  std::string file;
  std::int64_t line = 0;
  std::string datasource;
  std::string connection; // "new" or "reused"
};

// An include read or a page compiled.
struct StoredFileTime {
  std::string file;
  std::int64_t ns = 0;
};

struct StoredSession {
  std::string name;
  std::int64_t ns = 0;
  std::int64_t lockWaitNs = 0;
};

struct StoredTag {
  std::string tag; // "mail" or "shell"
  std::string file;
  std::int64_t line = 0;
  std::int64_t ns = 0;
};

struct StoredProfile {
  std::string id;
  std::string started;
  std::string method;
  std::string path;
  std::string page;
  std::int64_t status = 0;
  std::string contentType;
  std::int64_t totalNs = 0;
  std::int64_t peakMemoryBytes = 0;
  std::int64_t outputBytes = 0;
  bool truncated = false;
  std::vector<StoredFunction> functions;
  StoredNode calls;
  std::vector<StoredStatement> statements;
  std::vector<StoredFileTime> includes;
  std::vector<StoredFileTime> compiles;
  std::vector<StoredSession> sessions;
  std::vector<StoredTag> tags;
};

// The deepest call tree a profile holds (the collector stops there).
constexpr int kProfileMaxDepth = 256;

// a + b for the profile's non-negative numbers, held at the largest number
// where a damaged file's would run past it.
constexpr std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// Throws std::runtime_error naming what is wrong when the text is not JSON,
// not a korvex-profile of version 1, or a field has the wrong form.
StoredProfile readProfile(std::string_view json);
