// The views of a stored profile: the callgrind download read by valgrind's
// callgrind_annotate, the speedscope download checked against speedscope's
// published schema and laid out as the call tree, the pages with names that
// carry markup, and texts that are not profiles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "debug/profile_view.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string &name) {
  std::ifstream in(fs::path(KORVEX_PROFILE_DATA) / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScratchFile {
public:
  ScratchFile(const std::string &name, const std::string &text) : path(fs::temp_directory_path() / name) {
    std::ofstream(path) << text;
  }
  ~ScratchFile() { fs::remove(path); }
  fs::path path;
};

// What callgrind_annotate makes of a file: each function's cost ("file:name")
// and the calls into it (caller, count).
struct Annotated {
  long long total = -1;
  std::map<std::string, long long> cost;
  std::map<std::pair<std::string, std::string>, long long> calls; // (caller, callee) -> count
  std::string output;
};

long long number(const std::string &digits) { return std::stoll(std::regex_replace(digits, std::regex(","), "")); }

Annotated annotate(const std::string &callgrind, bool inclusive) {
  ScratchFile file("korvex-profile-test-" + std::to_string(getpid()) + ".callgrind", callgrind);
  Annotated result;
  result.output = runCommand(KORVEX_CALLGRIND_ANNOTATE,
                             {"--tree=caller", "--threshold=100", "--auto=no",
                              std::string("--inclusive=") + (inclusive ? "yes" : "no"), file.path.string()})
                      .output;
  static const std::regex totals(R"(^\s*([\d,]+) .*PROGRAM TOTALS)");
  static const std::regex function(R"(^\s*([\d,]+)(?: \([^)]*\))?\s+\*  (.*)$)");
  static const std::regex caller(R"(^\s*[\d,]+(?: \([^)]*\))?\s+< (.*) \((\d+)x\) \[\]$)");
  std::vector<std::pair<std::string, long long>> callers; // of the function that follows them
  std::istringstream lines(result.output);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, totals)) {
      result.total = number(m[1]);
    } else if (std::regex_match(line, m, caller)) {
      callers.emplace_back(m[1], std::stoll(m[2]));
    } else if (std::regex_match(line, m, function)) {
      result.cost[m[2]] = number(m[1]);
      for (const auto &[name, count] : callers) result.calls[{name, m[2]}] = count;
      callers.clear();
    }
  }
  return result;
}

struct FunctionCost {
  std::string function;
  long long self, inclusive;
};
struct Call {
  std::string caller, callee;
  long long count;
};
struct CallgrindCase {
  const char *fixture;
  long long total;
  std::vector<FunctionCost> functions;
  std::vector<Call> calls;
};

const std::string kSite = "/srv/site/htdocs/";

const std::vector<CallgrindCase> kCallgrindCases = {
    {"guestbook.json",
     1000000,
     {{kSite + "guestbook.kvx:guestbook.kvx", 490000, 1000000},
      {kSite + "lib.kvx:greet", 100000, 300000},
      {kSite + "lib.kvx:Note.render", 320000, 350000},
      {"[built-in]:strlen", 90000, 90000}},
     {{kSite + "guestbook.kvx:guestbook.kvx", kSite + "lib.kvx:greet", 2},
      {kSite + "guestbook.kvx:guestbook.kvx", kSite + "lib.kvx:Note.render", 2},
      {kSite + "guestbook.kvx:guestbook.kvx", "[built-in]:strlen", 1},
      {kSite + "lib.kvx:greet", kSite + "lib.kvx:Note.render", 1},
      {kSite + "lib.kvx:greet", "[built-in]:strlen", 2},
      {kSite + "lib.kvx:Note.render", "[built-in]:strlen", 3}}},
    // fact calls itself twice; even calls odd, which calls even: the inner
    // calls' time is already inside the outer ones.
    {"recursive.json",
     1000,
     {{kSite + "fact.kvx:fact.kvx", 0, 1000},
      {kSite + "fact.kvx:fact", 800, 900},
      {kSite + "fact.kvx:even", 70, 100},
      {kSite + "fact.kvx:odd", 30, 80},
      {"[built-in]:abs", 100, 100}},
     {{kSite + "fact.kvx:fact.kvx", kSite + "fact.kvx:fact", 1},
      {kSite + "fact.kvx:fact", kSite + "fact.kvx:fact", 2},
      {kSite + "fact.kvx:fact", "[built-in]:abs", 1},
      {kSite + "fact.kvx:fact.kvx", kSite + "fact.kvx:even", 1},
      {kSite + "fact.kvx:even", kSite + "fact.kvx:odd", 1},
      {kSite + "fact.kvx:odd", kSite + "fact.kvx:even", 1}}},
};

TEST(ProfileCallgrind, CallgrindAnnotateReadsTotalsCostsAndCalls) {
  for (const CallgrindCase &c : kCallgrindCases) {
    SCOPED_TRACE(c.fixture);
    std::string callgrind = profileCallgrind(fixture(c.fixture));
    Annotated self = annotate(callgrind, false), inclusive = annotate(callgrind, true);
    EXPECT_EQ(self.total, c.total) << self.output;
    EXPECT_EQ(self.cost.size(), c.functions.size()) << self.output;
    for (const FunctionCost &f : c.functions) {
      EXPECT_EQ(self.cost[f.function], f.self) << f.function << "\n" << self.output;
      EXPECT_EQ(inclusive.cost[f.function], f.inclusive) << f.function << "\n" << inclusive.output;
    }
    EXPECT_EQ(self.calls.size(), c.calls.size()) << self.output;
    for (const Call &call : c.calls)
      EXPECT_EQ((self.calls[{call.caller, call.callee}]), call.count) << call.caller << " -> " << call.callee;
  }
}

// Two functions of one file with one name stay two; a built-in has a file
// of its own; a name that looks like callgrind's compression and a file name
// with a line break are read as they are.
TEST(ProfileCallgrind, NamesStayApart) {
  std::string profile = R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p",
    "status": 200, "total_ns": 30,
    "calls": {"name": "p.kvx", "kind": "page", "file": "/s/p.kvx", "line": 1, "count": 1, "total_ns": 30,
      "self_ns": 0, "children": [
        {"name": "(1) run", "kind": "def", "file": "/s/p.kvx", "line": 4, "count": 1, "total_ns": 10, "self_ns": 10},
        {"name": "(1) run", "kind": "def", "file": "/s/p.kvx", "line": 9, "count": 1, "total_ns": 12, "self_ns": 12},
        {"name": "len", "kind": "builtin", "file": "/s/a\nb.kvx", "line": 2, "count": 1, "total_ns": 8, "self_ns": 8}]}})";
  Annotated a = annotate(profileCallgrind(profile), false);
  EXPECT_EQ(a.cost["/s/p.kvx:(1) run (def, line 4)"], 10) << a.output;
  EXPECT_EQ(a.cost["/s/p.kvx:(1) run (def, line 9)"], 12) << a.output;
  EXPECT_EQ(a.cost["/s/a b.kvx:len"], 8) << a.output;
  EXPECT_EQ(a.total, 30) << a.output;
}

std::string validateSpeedscope(const std::string &speedscope) {
  ScratchFile file("korvex-profile-test-" + std::to_string(getpid()) + ".speedscope.json", speedscope);
  CommandResult result = runCommand(KORVEX_PYTHON, {KORVEX_SCHEMA_CHECK, KORVEX_SPEEDSCOPE_SCHEMA, file.path.string()});
  return result.status == 0 ? "" : "invalid (" + std::to_string(result.status) + "): " + result.output;
}

// The events as "O name at" and "C name at", and whether each close ends the
// frame opened last.
std::vector<std::string> events(const nlohmann::json &file) {
  const nlohmann::json &frames = file["shared"]["frames"];
  std::vector<std::string> out;
  std::vector<int> open;
  for (const nlohmann::json &e : file["profiles"][0]["events"]) {
    int frame = e["frame"];
    out.push_back(e["type"].get<std::string>() + " " + frames[frame]["name"].get<std::string>() + " " +
                  std::to_string(e["at"].get<long long>()));
    if (e["type"] == "O") {
      open.push_back(frame);
    } else if (open.empty() || open.back() != frame) {
      out.push_back("misnested");
    } else {
      open.pop_back();
    }
  }
  if (!open.empty()) out.push_back("unclosed");
  return out;
}

TEST(ProfileSpeedscope, ValidatesAgainstSpeedscopesSchema) {
  for (const char *name : {"guestbook.json", "recursive.json", "hostile.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(validateSpeedscope(profileSpeedscope(fixture(name))), "");
  }
  // The checker does reject what is not speedscope's format.
  EXPECT_NE(validateSpeedscope(R"({"profiles": [{"type": "evented", "events": [{"type": "X"}]}]})"), "");
}

// A node is one block of its total time; its children follow one another
// from its start, its own time after them.
TEST(ProfileSpeedscope, EventsLayOutTheCallTree) {
  nlohmann::json file = nlohmann::json::parse(profileSpeedscope(fixture("guestbook.json")));
  const nlohmann::json &profile = file["profiles"][0];
  EXPECT_EQ(profile["unit"], "nanoseconds");
  EXPECT_EQ(profile["startValue"], 0);
  EXPECT_EQ(profile["endValue"], 1000000);
  EXPECT_EQ(file["shared"]["frames"].size(), 4u) << "one frame per function";
  std::vector<std::string> expected = {"O guestbook.kvx 0",    "O greet 0",
                                       "O strlen 0",           "C strlen 50000",
                                       "O Note.render 50000",  "O strlen 50000",
                                       "C strlen 80000",       "C Note.render 200000",
                                       "C greet 300000",       "O Note.render 300000",
                                       "C Note.render 500000", "O strlen 500000",
                                       "C strlen 510000",      "C guestbook.kvx 1000000"};
  EXPECT_EQ(events(file), expected);
  nlohmann::json recursive = nlohmann::json::parse(profileSpeedscope(fixture("recursive.json")));
  std::vector<std::string> nested = events(recursive);
  EXPECT_EQ(
      std::count(nested.begin(), nested.end(), "misnested") + std::count(nested.begin(), nested.end(), "unclosed"), 0)
      << ::testing::PrintToString(nested);
}

// Children whose times add up past their parent's (a clock that ran
// unevenly) or past the largest number still nest inside it.
TEST(ProfileSpeedscope, ChildrenLongerThanTheirParentStillNest) {
  std::string profile = R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p",
    "status": 200, "total_ns": 10,
    "calls": {"name": "p.kvx", "kind": "page", "file": "/s/p.kvx", "line": 1, "count": 1, "total_ns": 10,
      "self_ns": 0, "children": [
        {"name": "a", "kind": "def", "file": "/s/p.kvx", "line": 2, "count": 1, "total_ns": 9223372036854775807,
         "self_ns": 0},
        {"name": "b", "kind": "def", "file": "/s/p.kvx", "line": 3, "count": 1, "total_ns": 9223372036854775807,
         "self_ns": 0}]}})";
  nlohmann::json file = nlohmann::json::parse(profileSpeedscope(profile));
  std::vector<std::string> laid = events(file);
  EXPECT_EQ(laid.back(), "C p.kvx 9223372036854775807") << ::testing::PrintToString(laid);
  EXPECT_EQ(std::count(laid.begin(), laid.end(), "misnested"), 0) << ::testing::PrintToString(laid);
  EXPECT_EQ(file["profiles"][0]["endValue"], 9223372036854775807LL);
  EXPECT_NE(profileCallgrind(profile).find("summary: 10\n"), std::string::npos);
}

// Names, file names, SQL text and the id come from pages and requests: on
// the pages they are text, never markup.
TEST(ProfilePages, HostileTextIsEscaped) {
  const std::string links = "?$debug=profile&$id=";
  for (const std::string &page :
       {profilePage(fixture("hostile.json"), links), profileListPage({fixture("hostile.json")}, links)}) {
    for (const char *markup : {"<script", "<img", "<b>id", "<i>", "<u>", "<ds>", "<sess>", "<inc>", "<t>"})
      EXPECT_EQ(page.find(markup), std::string::npos) << markup << "\n" << page;
    EXPECT_NE(page.find("/&lt;script&gt;alert(1)&lt;/script&gt;.kvx"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"?$debug=profile&amp;$id=20270104T131502.000000Z-1%22%3E%3Cb%3Eid%3C%2Fb%3E"),
              std::string::npos)
        << page;
  }
  std::string page = profilePage(fixture("hostile.json"), links);
  for (const char *text :
       {"&lt;img src=x onerror=alert(2)&gt;.kvx", "&lt;/title&gt;&lt;script&gt;alert(3)&lt;/script&gt;",
        "SELECT &#39;&lt;/pre&gt;&lt;script&gt;alert(4)&lt;/script&gt;&#39; AS &quot;x&quot;",
        "/srv/&lt;i&gt;dir&lt;/i&gt;/&quot;quoted&quot;.kvx:1", "/srv/a&amp;b.kvx:4"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
}

TEST(ProfilePages, PageShowsTheRequestTreeAndStatements) {
  std::string page = profilePage(fixture("guestbook.json"), "?$debug=profile&$id=");
  for (const char *text :
       {"<title>Profile of GET /guestbook.kvx</title>", "<td>200</td>", "1.10 ms", "120.6 KiB", "4.5 KiB",
        "<b>greet</b> <span class=\"kind\">def</span> <span class=\"where\">/srv/site/htdocs/lib.kvx:3</span> "
        "<span class=\"times\">2× · total 300.0 µs · self 100.0 µs</span>",
        "href=\"?$debug=profile&amp;$id=20270104T131500.123456Z-4711&amp;$format=callgrind\"",
        "href=\"?$debug=profile&amp;$id=20270104T131500.123456Z-4711&amp;$format=speedscope\"",
        "href=\"?$debug=profile&amp;$id=20270104T131500.123456Z-4711&amp;$format=json\"", "1.20 ms</td>", "visitor",
        "/srv/site/htdocs/guestbook.kvx:30"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  // The statements in the order they ran, each with its connection.
  std::size_t first = page.find("O&#39;&#39;Brien"), second = page.find("UPDATE notes SET seen = 1");
  ASSERT_NE(first, std::string::npos) << page;
  EXPECT_LT(first, second);
  EXPECT_NE(page.find("<td>new</td>", page.find("<table class=\"rows statements\">")), std::string::npos);
  EXPECT_NE(page.find("<td>reused</td>", first), std::string::npos);
  // Collapsible where a call called others: the page, greet, and Note.render under greet.
  std::size_t details = 0;
  for (std::size_t at = page.find("<details"); at != std::string::npos; at = page.find("<details", at + 1)) ++details;
  EXPECT_EQ(details, 3u);
}

TEST(ProfilePages, ListIsNewestFirstAndLeavesOutWhatIsNoProfile) {
  std::string page = profileListPage({fixture("guestbook.json"), "not a profile", fixture("recursive.json")}, "?p=");
  std::size_t newer = page.find("<a href=\"?p=20270104T131501.000001Z-4711\">POST /fact.kvx</a>");
  std::size_t older = page.find("<a href=\"?p=20270104T131500.123456Z-4711\">GET /guestbook.kvx</a>");
  ASSERT_NE(newer, std::string::npos) << page;
  ASSERT_NE(older, std::string::npos) << page;
  EXPECT_LT(newer, older);
  EXPECT_NE(page.find("1 stored file is not a profile and is left out."), std::string::npos) << page;
  EXPECT_NE(profileListPage({}, "?p=").find("No profiles are stored."), std::string::npos);
}

std::string nested(int depth) {
  std::string node = R"({"name": "d", "kind": "def", "file": "/f", "line": 1, "count": 1, "total_ns": 1, "self_ns": 1)";
  std::string tree;
  for (int i = 0; i < depth; ++i) tree += node + R"(, "children": [)";
  tree += node + "}";
  for (int i = 0; i < depth; ++i) tree += "]}";
  return tree;
}

std::string withCalls(const std::string &calls) {
  return R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p", "status": 200,
    "total_ns": 1, "calls": )" +
         calls + "}";
}

TEST(ProfileViews, TextsThatAreNotProfilesGiveAClearError) {
  const std::string leaf =
      R"({"name": "p", "kind": "page", "file": "/p", "line": 1, "count": 1, "total_ns": 1, "self_ns": 1})";
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"{\"format\": ", "not a korvex profile: the text is not JSON ("},
      {"", "not a korvex profile: the text is not JSON ("},
      {R"({"format": "korvex-profile", "version": 1, "total_ns": 1e99999})", "not a korvex profile: the text is not JSON ("},
      {"[1, 2]", "not a korvex profile: it is not a \"korvex-profile\" document"},
      {R"({"format": "other-profile", "version": 1})", "not a korvex profile: it is not a \"korvex-profile\" document"},
      {R"({"format": "korvex-profile", "version": 2})", "not a korvex profile: its version is not 1"},
      {R"({"format": "korvex-profile", "version": "1"})", "not a korvex profile: its version is not 1"},
      {R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p", "status": 200,
          "total_ns": 1})",
       "not a korvex profile: the profile has no \"calls\""},
      {withCalls(R"({"name": "p", "kind": "page", "count": -1, "total_ns": 1, "self_ns": 1})"),
       "not a korvex profile: a call tree node at depth 1: \"count\" is not a whole number of at least 0"},
      {withCalls(R"({"name": "p", "kind": "page", "count": 1, "total_ns": 1.5, "self_ns": 1})"),
       "not a korvex profile: a call tree node at depth 1: \"total_ns\" is not a whole number of at least 0"},
      {withCalls(R"({"name": "p", "kind": "page", "count": 1, "total_ns": 1e30, "self_ns": 1})"),
       "\"total_ns\" is not a whole number"},
      {withCalls(R"({"name": "p", "kind": "page", "count": 1, "total_ns": 18446744073709551615, "self_ns": 1})"),
       "\"total_ns\" is not a whole number"},
      {withCalls(R"({"name": 7, "kind": "page", "count": 1, "total_ns": 1, "self_ns": 1})"),
       "a call tree node at depth 1: \"name\" is not a string"},
      {withCalls(R"({"name": "p", "kind": "page", "count": 1, "total_ns": 1, "self_ns": 1, "children": {}})"),
       "a call tree node at depth 1: \"children\" is not an array"},
      {withCalls(R"({"name": "p", "kind": "page", "count": 1, "total_ns": 1, "self_ns": 1, "children": [3]})"),
       "a call tree node at depth 2 is not an object"},
      {withCalls(nested(256)), "not a korvex profile: the call tree is deeper than 256 levels"},
      {withCalls(nested(20000)), "not a korvex profile: the call tree is deeper than 256 levels"},
      {R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p", "status": 200,
          "total_ns": 1, "calls": )" +
           leaf + R"(, "statements": {}})",
       "\"statements\" is not an array"},
      {R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p", "status": 200,
          "total_ns": 1, "calls": )" +
           leaf + R"(, "statements": [{"text": "SELECT 1"}]})",
       "statements[0] has no \"ns\""},
      {R"({"format": "korvex-profile", "version": 1, "id": "x", "method": "GET", "path": "/p", "status": 200,
          "total_ns": 1, "calls": )" +
           leaf + R"(, "sessions": ["visitor"]})",
       "sessions[0] is not an object"},
  };
  using View = std::string (*)(std::string_view);
  const std::vector<std::pair<const char *, View>> views = {
      {"callgrind", profileCallgrind}, {"speedscope", profileSpeedscope}, {"page", [](std::string_view text) {
                                                                             return profilePage(text, "?");
                                                                           }}};
  for (const Case &c : cases)
    for (const auto &[name, view] : views) {
      SCOPED_TRACE(std::string(name) + ": " + c.text.substr(0, 200));
      try {
        view(c.text);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  // The deepest tree the collector writes is read.
  EXPECT_NO_THROW(profileCallgrind(withCalls(nested(255))));
}

} // namespace
