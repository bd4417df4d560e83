// kvx-lsp's protocol side, driven as a client drives it: messages in, the
// answers and notifications out, on a site of real files compiled by the
// compiler's own front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kvxlsp/language_server.h"
#include "kvxlsp/lsp_framing.h"
#include "kvxlsp/text_positions.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The client's messages in parts; before a part is read, what the test does
// between them happens (a file changes on disk).
class ScriptedInput : public std::streambuf {
public:
  std::vector<std::pair<std::function<void()>, std::string>> parts{{{}, ""}};

protected:
  int_type underflow() override {
    while (next_ < parts.size()) {
      auto &[action, bytes] = parts[next_++];
      if (action) action();
      if (!bytes.empty()) {
        setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
        return traits_type::to_int_type(bytes.front());
      }
    }
    return traits_type::eof();
  }

private:
  std::size_t next_ = 0;
};

class LanguageServer : public ::testing::Test {
protected:
  fs::path site;
  ScriptedInput script;
  std::string *input = &script.parts.back().second;
  std::vector<json> output;
  std::ostringstream written; // what the server has written so far
  int status = -1;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvex-lsp-XXXXXX").string();
    site = mkdtemp(pattern.data());
    // HOME holds the global file; the pages' own finds includes beside them.
    write("home/korvex.ini", "");
    write("korvex.ini", "include=.\n");
  }
  void TearDown() override { fs::remove_all(site); }

  void write(const std::string &name, const std::string &text) {
    fs::create_directories((site / name).parent_path());
    std::ofstream(site / name, std::ios::binary) << text;
  }
  std::string uri(const std::string &name) const { return uriFromPath((site / name).string()); }

  void raw(const std::string &body) { *input += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }
  // What happens once the server has handled every message before.
  void then(std::function<void()> action) {
    script.parts.emplace_back(std::move(action), "");
    input = &script.parts.back().second;
  }
  void request(int id, const char *method, json params) {
    raw(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
  }
  void notification(const char *method, json params) {
    raw(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }
  void begin(json capabilities = json::object()) {
    request(1, "initialize", {{"capabilities", capabilities}});
    notification("initialized", json::object());
  }
  void open(const std::string &name, const std::string &text) {
    notification("textDocument/didOpen",
                 {{"textDocument", {{"uri", uri(name)}, {"languageId", "kvx"}, {"version", 1}, {"text", text}}}});
  }
  void change(const std::string &name, const std::string &text) {
    notification("textDocument/didChange",
                 {{"textDocument", {{"uri", uri(name)}, {"version", 2}}}, {"contentChanges", {{{"text", text}}}}});
  }
  void at(int id, const char *method, const std::string &name, int line, int character) {
    request(id, method,
            {{"textDocument", {{"uri", uri(name)}}}, {"position", {{"line", line}, {"character", character}}}});
  }
  // The client waits for what it sent to be analysed, then ends.
  void run(bool shutDown = true) {
    then({});
    if (shutDown) request(999, "shutdown", nullptr);
    notification("exit", nullptr);
    std::istream in(&script);
    status = runLanguageServer(in, written, {(site / "home").string()});
    output = writtenSoFar();
  }
  std::vector<json> writtenSoFar() const {
    std::istringstream bytes(written.str());
    FrameReader reader(bytes);
    std::vector<json> all;
    for (Frame f = reader.next(); f.status == FrameStatus::Message; f = reader.next()) all.push_back(json::parse(f.body));
    return all;
  }
  // Checks, once the server has read everything before, that it answered `id`.
  void expectAnswered(int id) {
    then([this, id] {
      std::vector<json> all = writtenSoFar();
      EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const json &m) { return m.value("id", json()) == id; }))
          << "no answer to " << id << " while the client waits";
    });
  }

  json answer(int id) const {
    for (const json &m : output)
      if (m.contains("id") && m["id"] == id) return m;
    ADD_FAILURE() << "no answer to " << id;
    return json();
  }
  // The diagnostics published for a file, in order.
  std::vector<json> published(const std::string &name) const {
    std::vector<json> all;
    for (const json &m : output)
      if (m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri(name))
        all.push_back(m["params"]["diagnostics"]);
    return all;
  }
};

json range(int line, int start, int end) {
  return {{"start", {{"line", line}, {"character", start}}}, {"end", {{"line", line}, {"character", end}}}};
}

TEST_F(LanguageServer, DiagnosticsFollowTheUnsavedTextAndClearWhenFixed) {
  write("page.kvx", "clean on disk\n");
  begin();
  // The é before the error counts one UTF-16 unit, not two bytes.
  open("page.kvx", "<p>\xc3\xa9 <? 99999999999999999999></p>\n<if a>\n");
  then({});
  change("page.kvx", "fixed <? 1>\n");
  then({});
  change("page.kvx", "<? 1 + >\n");
  run();
  std::vector<json> diagnostics = published("page.kvx");
  ASSERT_EQ(diagnostics.size(), 3u);
  ASSERT_EQ(diagnostics[0].size(), 2u);
  EXPECT_EQ(diagnostics[0][0]["message"], "Integer constant too large: 99999999999999999999");
  EXPECT_EQ(diagnostics[0][0]["range"], range(0, 8, 28));
  EXPECT_EQ(diagnostics[0][0]["severity"], 1);
  EXPECT_TRUE(diagnostics[0][1]["message"].get<std::string>().starts_with("syntax error"));
  EXPECT_EQ(diagnostics[0][1]["range"]["start"]["line"], 2);
  EXPECT_EQ(diagnostics[1], json::array());
  ASSERT_FALSE(diagnostics[2].empty());
  EXPECT_TRUE(diagnostics[2][0]["message"].get<std::string>().starts_with("syntax error"));
  EXPECT_EQ(status, 0);
}

TEST_F(LanguageServer, MessagesOfAnIncludeGoToItAndAreClearedThere) {
  write("part.html", "ok\n <? 88888888888888888888>\n");
  begin();
  open("page.kvx", "<include \"part.html\">\n");
  then([&] { write("part.html", "ok\n"); });
  notification("textDocument/didSave", {{"textDocument", {{"uri", uri("page.kvx")}}}});
  run();
  std::vector<json> part = published("part.html");
  ASSERT_EQ(part.size(), 2u);
  ASSERT_EQ(part[0].size(), 1u);
  EXPECT_EQ(part[0][0]["range"], range(1, 4, 24));
  EXPECT_EQ(part[1], json::array());
  EXPECT_EQ(published("page.kvx"), (std::vector<json>{json::array(), json::array()}));
}

// The parser's notes on a syntax error (the tokens it expected, its
// repair) belong to the error: one diagnostic, the notes its related
// information.
TEST_F(LanguageServer, ASyntaxErrorIsOneDiagnosticWithItsNotes) {
  begin({{"textDocument", {{"publishDiagnostics", {{"relatedInformation", true}}}}}});
  open("page.kvx", "<p>\n<? 1 + >\n<if a>\nx\n");
  run();
  std::vector<json> diagnostics = published("page.kvx");
  ASSERT_EQ(diagnostics.size(), 1u);
  ASSERT_EQ(diagnostics[0].size(), 2u) << diagnostics[0];
  json expression = diagnostics[0][0], tag = diagnostics[0][1];
  EXPECT_EQ(expression["message"], "syntax error");
  EXPECT_EQ(expression["severity"], 1);
  EXPECT_EQ(expression["range"], range(1, 7, 8));
  ASSERT_EQ(expression["relatedInformation"].size(), 2u);
  EXPECT_TRUE(expression["relatedInformation"][0]["message"].get<std::string>().starts_with(
      "Syntax error, expected tokens: Ident Integer"));
  EXPECT_EQ(expression["relatedInformation"][1]["message"], "token inserted: Ident");
  EXPECT_EQ(expression["relatedInformation"][1]["location"], (json{{"uri", uri("page.kvx")}, {"range", range(1, 7, 8)}}));
  EXPECT_EQ(tag["message"], "syntax error");
  EXPECT_EQ(tag["range"]["start"], (json{{"line", 4}, {"character", 0}}));
  ASSERT_EQ(tag["relatedInformation"].size(), 2u);
  EXPECT_EQ(tag["relatedInformation"][0]["message"], "Syntax error, expected tokens: /if");
  EXPECT_EQ(tag["relatedInformation"][1]["message"], "token inserted: </if");
}

// A client that shows no related information gets the notes in the message.
TEST_F(LanguageServer, ASyntaxErrorsNotesAreInItsMessageForClientsWithoutRelatedInformation) {
  begin();
  open("page.kvx", "<if a>\nx\n");
  run();
  std::vector<json> diagnostics = published("page.kvx");
  ASSERT_EQ(diagnostics.size(), 1u);
  ASSERT_EQ(diagnostics[0].size(), 1u) << diagnostics[0];
  EXPECT_EQ(diagnostics[0][0]["message"], "syntax error; Syntax error, expected tokens: /if; token inserted: </if");
  EXPECT_FALSE(diagnostics[0][0].contains("relatedInformation"));
}

// An include open in the editor shows what its buffer has, whatever the
// pages that include it read from disk; closed, it shows what they read.
TEST_F(LanguageServer, AnOpenIncludesDiagnosticsFollowItsBuffer) {
  write("part.html", "ok\n <? 88888888888888888888>\n");
  begin();
  open("part.html", "<? 77777777777777777777>\n");
  then({});
  open("page.kvx", "<include \"part.html\">\n");
  then({});
  change("page.kvx", "<include \"part.html\">\n<p>\n");
  then({});
  notification("textDocument/didClose", {{"textDocument", {{"uri", uri("part.html")}}}});
  run();
  std::vector<json> part = published("part.html");
  ASSERT_GE(part.size(), 2u);
  for (std::size_t i = 0; i + 1 < part.size(); ++i) {
    ASSERT_EQ(part[i].size(), 1u) << i << ": " << part[i];
    EXPECT_EQ(part[i][0]["message"], "Integer constant too large: 77777777777777777777") << i;
    EXPECT_EQ(part[i][0]["range"], range(0, 3, 23)) << i;
  }
  ASSERT_EQ(part.back().size(), 1u) << part.back();
  EXPECT_EQ(part.back()[0]["message"], "Integer constant too large: 88888888888888888888");
  EXPECT_EQ(part.back()[0]["range"], range(1, 4, 24));
}

// An open include is judged by the site's pages that include it (as saved):
// a function one of them defines first is no error; an include that no page
// includes is on its own.
TEST_F(LanguageServer, AnIncludeIsCheckedAsTheSitesPagesIncludingItUseIt) {
  std::string calls = "<? money(1)>\n<? tax(2)>\n";
  write("lib/money.kvx", "<def money n>$<? n></def>");
  write("lib/price.kvx", calls);
  write("lib/orphan.kvx", calls);
  write("index.kvx", "<include \"lib/money.kvx\"><include \"lib/price.kvx\">\n");
  request(1, "initialize", {{"capabilities", json::object()}, {"rootUri", uriFromPath(site.string())}});
  notification("initialized", json::object());
  open("lib/price.kvx", calls);
  open("lib/orphan.kvx", calls);
  run();
  auto messages = [&](const std::string &name) {
    std::vector<json> shown = published(name);
    std::vector<std::string> all;
    if (!shown.empty())
      for (const json &d : shown.back()) all.push_back(d["message"]);
    return all;
  };
  EXPECT_EQ(messages("lib/price.kvx"), std::vector<std::string>{"Undefined function: tax"});
  EXPECT_EQ(messages("lib/orphan.kvx"),
            (std::vector<std::string>{"Undefined function: money", "Undefined function: tax"}));
}

// Closing a page leaves its includes that are open as they are; closing
// them clears them.
TEST_F(LanguageServer, ClosingAPageKeepsTheDiagnosticsOfItsOpenIncludes) {
  std::string broken = "ok\n <? 88888888888888888888>\n";
  write("part.html", broken);
  begin();
  open("part.html", broken);
  then({});
  open("page.kvx", "<include \"part.html\">\n");
  then({});
  notification("textDocument/didClose", {{"textDocument", {{"uri", uri("page.kvx")}}}});
  then({});
  notification("textDocument/didClose", {{"textDocument", {{"uri", uri("part.html")}}}});
  run();
  std::vector<json> part = published("part.html");
  ASSERT_GE(part.size(), 2u);
  for (std::size_t i = 0; i + 1 < part.size(); ++i) EXPECT_EQ(part[i].size(), 1u) << i << ": " << part[i];
  EXPECT_EQ(part.back(), json::array());
}

// Changes sent back to back are analysed as one: the latest text. A request
// among them is answered at once, from the analysis there is.
TEST_F(LanguageServer, ChangesBackToBackAreAnalysedOnceAndRequestsAnsweredMeanwhile) {
  begin();
  open("page.kvx", "<def alpha x>a</def>\n<alpha x=1>\n");
  then({});
  change("page.kvx", "<def beta x>b</def>\n<beta x=1>\n<? 1 + >\n");
  change("page.kvx", "<def beta x>b</def>\n<beta x=1>\n\n<? 1 + >\n");
  at(2, "textDocument/hover", "page.kvx", 0, 6);
  change("page.kvx", "<def gamma x>c</def>\n<gamma x=1>\n\n\n<? 1 + >\n");
  run();
  std::vector<json> diagnostics = published("page.kvx");
  ASSERT_EQ(diagnostics.size(), 2u) << json(diagnostics);
  EXPECT_EQ(diagnostics[0], json::array());
  ASSERT_EQ(diagnostics[1].size(), 1u);
  EXPECT_EQ(diagnostics[1][0]["range"]["start"]["line"], 4);
  EXPECT_NE(answer(2)["result"]["contents"]["value"].get<std::string>().find("<def alpha x>"), std::string::npos)
      << answer(2);
  auto hover = std::find_if(output.begin(), output.end(), [](const json &m) { return m.value("id", 0) == 2; });
  auto last = std::find_if(hover, output.end(), [](const json &m) { return m.contains("method"); });
  EXPECT_NE(last, output.end()) << "the hover waited for the analysis";
}

TEST_F(LanguageServer, DefinitionsAcrossIncludesAndOfIncludeNames) {
  write("lib.kvx", "<def greet who>Hello <? who></def>\n<defenv box><b><defbody></b></defenv>\n");
  begin();
  open("page.kvx", "<include \"lib.kvx\">\n"
                   "<def local n=1>x</def>\n"
                   "<greet who=\"a\"><box><local></box>\n"
                   "<defclass Shape><def area>0</def><def show><area></def></defclass>\n"
                   "<? local(2)>\n"
                   "<p>\xf0\x9f\x98\x80 <local></p>\n");
  at(2, "textDocument/definition", "page.kvx", 2, 3);  // greet
  at(3, "textDocument/definition", "page.kvx", 2, 17); // box
  at(4, "textDocument/definition", "page.kvx", 2, 23); // local
  at(5, "textDocument/definition", "page.kvx", 0, 12); // the include's file name
  at(6, "textDocument/definition", "page.kvx", 3, 45); // the method tag <area> inside the class
  at(7, "textDocument/definition", "page.kvx", 4, 4);  // local(2) in an expression
  at(8, "textDocument/definition", "page.kvx", 2, 10); // an attribute: nothing
  at(9, "textDocument/definition", "page.kvx", 5, 8);  // after an emoji: two UTF-16 units, four bytes
  run();
  auto location = [&](const std::string &file, int line, int start, int end) {
    return json{{"uri", uri(file)}, {"range", range(line, start, end)}};
  };
  EXPECT_EQ(answer(2)["result"], location("lib.kvx", 0, 5, 10));
  EXPECT_EQ(answer(3)["result"], location("lib.kvx", 1, 8, 11));
  EXPECT_EQ(answer(4)["result"], location("page.kvx", 1, 5, 10));
  EXPECT_EQ(answer(5)["result"], location("lib.kvx", 0, 0, 0));
  EXPECT_EQ(answer(6)["result"], location("page.kvx", 3, 21, 25));
  EXPECT_EQ(answer(7)["result"], location("page.kvx", 1, 5, 10));
  EXPECT_EQ(answer(8)["result"], nullptr);
  EXPECT_EQ(answer(9)["result"], location("page.kvx", 1, 5, 10));
}

TEST_F(LanguageServer, SymbolsHoverAndCompletion) {
  write("lib.kvx", "<def greet who>Hello <? who></def>\n");
  begin();
  std::string page = "<def first a *b>x</def>\n"
                     "<defclass Shape><def area>0</def></defclass>\n"
                     "<first a=1>\n"
                     "<? strptime(\"1\", \"%d\", t)>\n"
                     "<include \"lib.kvx\">\n"
                     "<def later>y</def>\n";
  open("page.kvx", page);
  request(2, "textDocument/documentSymbol", {{"textDocument", {{"uri", uri("page.kvx")}}}});
  at(3, "textDocument/hover", "page.kvx", 2, 2);
  at(4, "textDocument/hover", "page.kvx", 3, 5);
  at(5, "textDocument/completion", "page.kvx", 3, 1); // after the <
  at(6, "textDocument/completion", "page.kvx", 5, 1);
  run();
  json symbols = answer(2)["result"];
  ASSERT_EQ(symbols.size(), 3u) << symbols; // greet is the include's
  EXPECT_EQ(symbols[0]["name"], "first");
  EXPECT_EQ(symbols[0]["kind"], 12);
  EXPECT_EQ(symbols[1]["name"], "Shape");
  EXPECT_EQ(symbols[1]["kind"], 5);
  ASSERT_EQ(symbols[1]["children"].size(), 1u);
  EXPECT_EQ(symbols[1]["children"][0]["name"], "area");
  EXPECT_EQ(symbols[2]["name"], "later");

  EXPECT_NE(answer(3)["result"]["contents"]["value"].get<std::string>().find("<def first a *b>"), std::string::npos);
  EXPECT_NE(answer(4)["result"]["contents"]["value"].get<std::string>().find("strptime(s, format, tm)"),
            std::string::npos)
      << answer(4);

  auto labels = [&](int id) {
    std::set<std::string> all;
    json items = answer(id)["result"]["items"];
    for (const json &item : items) all.insert(item["label"].get<std::string>());
    return all;
  };
  std::set<std::string> early = labels(5), late = labels(6);
  for (const char *always : {"if", "forin", "defclass", "dbquery", "first", "Shape"}) {
    EXPECT_TRUE(early.count(always)) << always;
    EXPECT_TRUE(late.count(always)) << always;
  }
  // A def is offered only after it is read: from the include, or defined later.
  EXPECT_FALSE(early.count("greet"));
  EXPECT_TRUE(late.count("greet"));
  EXPECT_FALSE(early.count("later"));
  EXPECT_FALSE(early.count("area")); // a method is no tag of the page
}

// Hover and completion show what the reference's entries say, traps
// included, rather than the bare argument kinds of the registry.
TEST_F(LanguageServer, HoverAndCompletionShowTheReferencesEntries) {
  begin();
  open("page.kvx", "<let key = MD5(\"a\", 16)>\n<if key == \"\">none</if>\n<? >\n<\n");
  at(2, "textDocument/hover", "page.kvx", 0, 12); // MD5
  at(3, "textDocument/hover", "page.kvx", 1, 2);  // if
  at(4, "textDocument/hover", "page.kvx", 1, 21); // /if
  at(5, "textDocument/hover", "page.kvx", 1, 5);  // a variable: nothing
  at(6, "textDocument/completion", "page.kvx", 2, 3); // in <? >
  at(7, "textDocument/completion", "page.kvx", 3, 1); // after <
  run();
  auto hover = [&](int id) { return answer(id)["result"]["contents"]["value"].get<std::string>(); };
  std::string md5 = hover(2);
  EXPECT_TRUE(md5.starts_with("```kvx\nMD5(s1 [, s2, ...] [, base])\n```\n")) << md5;
  EXPECT_NE(md5.find("Integers that choose the\noutput base"), std::string::npos) << md5;
  EXPECT_NE(md5.find("**The trap**: an Integer is never hashed, it is the base."), std::string::npos) << md5;
  for (int id : {3, 4}) EXPECT_NE(hover(id).find("\"Condition\ndid not return true or false\""), std::string::npos) << hover(id);
  EXPECT_EQ(answer(5)["result"], nullptr);

  std::map<std::string, json> items;
  for (int id : {6, 7}) {
    json completion = answer(id)["result"]["items"];
    for (const json &item : completion) items[item["label"]] = item;
  }
  EXPECT_EQ(items["MD5"]["detail"], "MD5(s1 [, s2, ...] [, base])");
  EXPECT_NE(items["MD5"]["documentation"]["value"].get<std::string>().find("**The trap**"), std::string::npos);
  EXPECT_EQ(items["forin"]["detail"], "<forin>, </forin>");
  EXPECT_EQ(items["forin"]["documentation"]["kind"], "markdown");
}

// Blocks fold up to their closing tag, comments whole, where the scanner
// sees them: a > in a condition does not end the tag, a block on one line
// or in an include gives nothing.
TEST_F(LanguageServer, FoldingRangesOfBlocksAndComments) {
  write("lib.kvx", "<def inlib>\nx\n</def>\n");
  begin();
  open("page.kvx", "<include \"lib.kvx\">\n"         // 0
                   "<def greet who>\n"              // 1
                   "  <while n >= 0>\n"             // 2
                   "    <if n > 10 && who == \"x\">\n" // 3
                   "      big\n"                    // 4
                   "    </if>\n"                    // 5
                   "  </while>\n"                   // 6
                   "</def>\n"                       // 7
                   "/* a comment\n"                 // 8
                   "   of two lines */\n"           // 9
                   "<if a>one line</if>\n"          // 10
                   "<defclass Shape>\n"             // 11
                   "<def area>0</def>\n"            // 12
                   "</defclass>\n"                  // 13
                   "<forin x in [1, 2]>\n"          // 14
                   "<? x>\n"                        // 15
                   "</forin>\n");                   // 16
  request(2, "textDocument/foldingRange", {{"textDocument", {{"uri", uri("page.kvx")}}}});
  run();
  std::set<std::tuple<int, int, std::string>> folds;
  json result = answer(2)["result"];
  for (const json &f : result) folds.insert({f["startLine"], f["endLine"], f.value("kind", "")});
  EXPECT_EQ(folds, (std::set<std::tuple<int, int, std::string>>{
                       {1, 6, ""}, {2, 5, ""}, {3, 4, ""}, {8, 9, "comment"}, {11, 12, ""}, {14, 15, ""}}))
      << answer(2);
}

// Every name of the page's own text as the analysis sees it: defs, their
// parameters and calls, built-ins, classes and methods, scopes, fields of
// scopes and variables; in UTF-16 columns, relative to the name before.
TEST_F(LanguageServer, SemanticTokensOfThePagesNames) {
  write("lib.kvx", "<def greet who>Hello <? who></def>\n");
  begin();
  std::vector<std::string> page = {
      "<include \"lib.kvx\"><def money n *out>\xc3\xa9<? n + gl.rate></def>",
      "<money n=ff.price><greet who=x>",
      "<defclass Cart><def total>0</def></defclass>",
      "<let c = Cart()><? c.total() + MD5(\"a\")>",
      "<if n > 1>big</if>",
  };
  std::string text;
  for (const std::string &line : page) text += line + "\n";
  open("page.kvx", text);
  request(2, "textDocument/semanticTokens/full", {{"textDocument", {{"uri", uri("page.kvx")}}}});
  run();
  std::vector<std::string> types = answer(1)["result"]["capabilities"]["semanticTokensProvider"]["legend"]["tokenTypes"];
  using Token = std::tuple<int, int, std::string, std::string, int>; // line, character, text, type, modifiers
  std::vector<Token> tokens;
  json data = answer(2)["result"]["data"];
  ASSERT_EQ(data.size() % 5, 0u) << data;
  int line = 0, character = 0;
  for (std::size_t i = 0; i < data.size(); i += 5) {
    character = data[i] == 0 ? character + data[i + 1].get<int>() : data[i + 1].get<int>();
    line += data[i].get<int>();
    // The é is one UTF-16 unit of two bytes.
    std::string bytes = page[line].substr(line == 0 && character > 40 ? character + 1 : character, data[i + 2]);
    tokens.push_back({line, character, bytes, types[data[i + 3]], data[i + 4]});
  }
  constexpr int declaration = 1, library = 2;
  EXPECT_EQ(tokens, (std::vector<Token>{
                        {0, 24, "money", "function", declaration}, {0, 30, "n", "parameter", declaration},
                        {0, 33, "out", "parameter", declaration}, {0, 41, "n", "parameter", 0},
                        {0, 45, "gl", "namespace", library}, {0, 48, "rate", "variable", 0},
                        {1, 1, "money", "function", 0}, {1, 7, "n", "parameter", 0},
                        {1, 9, "ff", "namespace", library}, {1, 12, "price", "variable", 0},
                        {1, 19, "greet", "function", 0}, {1, 25, "who", "parameter", 0},
                        {1, 29, "x", "variable", 0}, {2, 10, "Cart", "class", declaration},
                        {2, 20, "total", "method", declaration}, {3, 5, "c", "variable", 0},
                        {3, 9, "Cart", "class", 0}, {3, 19, "c", "variable", 0},
                        {3, 21, "total", "method", 0}, {3, 31, "MD5", "function", library},
                        {4, 4, "n", "variable", 0}}))
      << data;
}

// Signature help in a user tag follows the attribute being written; in a
// call's parentheses, the argument, counted by the commas outside strings
// and inner calls. A built-in's signature is its reference entry's.
TEST_F(LanguageServer, SignatureHelpOfAttributesAndArguments) {
  begin();
  std::vector<std::string> page = {
      "<def greet who *out a=1>Hello <? who></def>",
      "<greet who=\"x\" >",
      "<greet a=2 who=(1 + >",
      "<greet a=1 w>",
      "<? u_substring(t, >",
      "<? u_substring(\"a, b\", len(x, y), >",
      "<greet who=u_substring(t, >",
      "<? greet(1, >",
      "<? MD5(\"a\", \"b\", \"c\", >",
      "<p>text (a, b</p>",
      "<? \"u_substring(t, \">",
  };
  std::string text;
  for (const std::string &line : page) text += line + "\n";
  open("page.kvx", text);
  struct Case {
    int line, character;
    std::string label; // "" when there is no help
    int active;
    std::vector<std::string> params;
  };
  const std::string greet = "<def greet who *out a=1>", substring = "u_substring(text, start [, length])";
  const std::vector<Case> cases = {
      {1, 15, greet, 1, {"who", "out", "a"}},  // a new attribute: the first not given
      {2, 20, greet, 0, {"who", "out", "a"}},  // in who's value
      {3, 12, greet, 0, {"who", "out", "a"}},  // typing w
      {4, 18, substring, 1, {"text", "start", "length"}},
      {5, 34, substring, 2, {"text", "start", "length"}},
      {6, 26, substring, 1, {"text", "start", "length"}}, // the call in an attribute
      {7, 12, greet, 1, {"who", "out", "a"}},             // a def called as a function
      {8, 22, "MD5(s1 [, s2, ...] [, base])", 1, {"s1", "s2", "base"}}, // past the last: the repeated one
      {9, 13, "", 0, {}},
      {10, 19, "", 0, {}},
  };
  int id = 2;
  for (const Case &c : cases) at(id++, "textDocument/signatureHelp", "page.kvx", c.line, c.character);
  run();
  EXPECT_EQ(answer(1)["result"]["capabilities"]["signatureHelpProvider"]["triggerCharacters"],
            (json{"(", ",", " "}));
  id = 2;
  for (const Case &c : cases) {
    json result = answer(id++)["result"];
    if (c.label.empty()) {
      EXPECT_EQ(result, nullptr) << c.line;
      continue;
    }
    ASSERT_EQ(result["signatures"].size(), 1u) << c.line << ": " << result;
    json signature = result["signatures"][0];
    EXPECT_EQ(signature["label"], c.label) << c.line;
    EXPECT_EQ(result["activeParameter"], c.active) << c.line;
    std::vector<std::string> params;
    for (const json &p : signature["parameters"]) {
      std::string label = signature["label"];
      params.push_back(label.substr(p["label"][0], p["label"][1].get<int>() - p["label"][0].get<int>()));
    }
    EXPECT_EQ(params, c.params) << c.line;
  }
  EXPECT_NE(answer(5)["result"]["signatures"][0]["documentation"]["value"].get<std::string>().find("counted in characters"),
            std::string::npos);
}

// Completion offers what may stand at the cursor: tags after <, the
// attributes not yet given of the def being called, built-ins, defs and
// variables in expressions, the fields the site's pages use after ff.
TEST_F(LanguageServer, CompletionKnowsItsPlace) {
  write("form.kvx", "<? ff.email><let ff.phone = 1>\n");
  request(1, "initialize", {{"capabilities", json::object()}, {"rootUri", uriFromPath(site.string())}});
  notification("initialized", json::object());
  std::vector<std::string> page = {
      "<def greet who title=\"\">Hello <? who></def><defenv box>[<defbody>]</defenv>",
      "<let total = ff.amount><gr>",
      "<greet who=\"x\" >",
      "<? >",
      "<greet who=t>",
      "<? ff.>",
      "<p>plain text</p>",
      "<? \"in a string\">",
  };
  std::string text;
  for (const std::string &line : page) text += line + "\n";
  open("page.kvx", text);
  struct Case {
    int line, character;
    std::set<std::string> offered, notOffered;
  };
  const std::vector<Case> cases = {
      {1, 26, {"greet", "box", "if", "forin"}, {"MD5", "total", "who"}},
      {2, 15, {"title"}, {"who", "greet", "MD5", "if"}},
      {3, 3, {"MD5", "u_substring", "greet", "total", "ff"}, {"if", "box", "who", "title"}},
      {4, 12, {"MD5", "total"}, {"title", "if"}},
      {5, 6, {"amount", "email", "phone"}, {"MD5", "total"}},
      {6, 8, {}, {"MD5", "if", "greet"}},
      {7, 8, {}, {"MD5", "if", "greet"}},
  };
  int id = 2;
  for (const Case &c : cases) at(id++, "textDocument/completion", "page.kvx", c.line, c.character);
  run();
  id = 2;
  for (const Case &c : cases) {
    std::set<std::string> labels;
    json items = answer(id++)["result"]["items"];
    for (const json &item : items) labels.insert(item["label"].get<std::string>());
    for (const std::string &name : c.offered) EXPECT_TRUE(labels.count(name)) << c.line << ": " << name;
    for (const std::string &name : c.notOffered) EXPECT_FALSE(labels.count(name)) << c.line << ": " << name;
  }
}

// A site: defs, an environment and a class in one include, used by another
// include, by the open page and by a page on disk.
class SiteNames : public LanguageServer {
protected:
  void SetUp() override {
    LanguageServer::SetUp();
    write("lib/shop.kvx", shop);
    write("lib/price.kvx", "<? money(1)>\n<money n=2>\n");
    write("other.kvx", "<include \"lib/shop.kvx\">\n<money n=4>\n");
    request(1, "initialize", {{"capabilities", json::object()}, {"rootUri", uriFromPath(site.string())}});
    notification("initialized", json::object());
  }
  json location(const std::string &file, int line, int start, int end) const {
    return {{"uri", uri(file)}, {"range", range(line, start, end)}};
  }
  std::set<json> locations(int id) const {
    json all = answer(id)["result"];
    return {all.begin(), all.end()};
  }
  static inline const std::string shop = "<def money n>$<? n></def>\n"
                                         "<defenv box><b><defbody></b></defenv>\n"
                                         "<defclass Cart><def total>0</def><def show><total></def></defclass>\n";
  static inline const std::string page = "<include \"lib/shop.kvx\"><include \"lib/price.kvx\">\n"
                                         "<money n=3><box>x</box>\n"
                                         "<let c = Cart()><? c.total()>\n"
                                         "<? MD5(\"a\") + MD5(\"b\")><money n=5>\n";
};

TEST_F(SiteNames, ReferencesAcrossTheSitesIncludesAndPages) {
  open("index.kvx", page);
  at(2, "textDocument/references", "index.kvx", 1, 2);  // money
  request(3, "textDocument/references",
          {{"textDocument", {{"uri", uri("index.kvx")}}}, {"position", {{"line", 1}, {"character", 13}}},
           {"context", {{"includeDeclaration", false}}}}); // box, without its definition
  at(4, "textDocument/references", "index.kvx", 2, 22); // total, called on an object
  at(5, "textDocument/references", "index.kvx", 1, 9);  // an attribute: nothing
  run();
  EXPECT_EQ(locations(2), (std::set<json>{location("lib/shop.kvx", 0, 5, 10), location("lib/price.kvx", 0, 3, 8),
                                          location("lib/price.kvx", 1, 1, 6), location("index.kvx", 1, 1, 6),
                                          location("index.kvx", 3, 24, 29), location("other.kvx", 1, 1, 6)}))
      << answer(2);
  EXPECT_EQ(locations(3), (std::set<json>{location("index.kvx", 1, 12, 15)})) << answer(3);
  EXPECT_EQ(locations(4), (std::set<json>{location("lib/shop.kvx", 2, 20, 25), location("lib/shop.kvx", 2, 44, 49),
                                          location("index.kvx", 2, 21, 26)}))
      << answer(4);
  EXPECT_EQ(answer(5)["result"], json::array());
}

// Workspace symbols: every definition of the site's pages and includes,
// matched as the query's letters in order in any case; an open file's
// where its buffer has them.
TEST_F(SiteNames, WorkspaceSymbolsOverTheSite) {
  open("lib/shop.kvx", "\n" + shop);
  request(2, "workspace/symbol", {{"query", ""}});
  request(3, "workspace/symbol", {{"query", "TOT"}});
  request(4, "workspace/symbol", {{"query", "mny"}});
  request(5, "workspace/symbol", {{"query", "nothing"}});
  run();
  auto symbols = [&](int id) {
    std::set<std::tuple<std::string, int, std::string, json>> all; // name, kind, class, location
    json result = answer(id)["result"];
    for (const json &s : result) all.insert({s["name"], s["kind"], s.value("containerName", ""), s["location"]});
    return all;
  };
  using Symbols = std::set<std::tuple<std::string, int, std::string, json>>;
  Symbols total = {{"total", 6, "Cart", location("lib/shop.kvx", 3, 20, 25)}};
  Symbols money = {{"money", 12, "", location("lib/shop.kvx", 1, 5, 10)}};
  Symbols all = {{"box", 12, "", location("lib/shop.kvx", 2, 8, 11)},
                 {"Cart", 5, "", location("lib/shop.kvx", 3, 10, 14)},
                 {"show", 6, "Cart", location("lib/shop.kvx", 3, 38, 42)}};
  all.insert(total.begin(), total.end());
  all.insert(money.begin(), money.end());
  EXPECT_EQ(symbols(2), all) << answer(2);
  EXPECT_EQ(symbols(3), total) << answer(3);
  EXPECT_EQ(symbols(4), money) << answer(4);
  EXPECT_EQ(answer(5)["result"], json::array());
  EXPECT_EQ(answer(1)["result"]["capabilities"]["workspaceSymbolProvider"], true);
}

// Highlights stay in the document: a def's uses there, a built-in's calls.
TEST_F(SiteNames, DocumentHighlightOfANamesUses) {
  open("index.kvx", page);
  at(2, "textDocument/documentHighlight", "index.kvx", 1, 3);  // money
  at(3, "textDocument/documentHighlight", "index.kvx", 3, 15); // MD5
  run();
  auto ranges = [&](int id) {
    std::set<json> all;
    json result = answer(id)["result"];
    for (const json &h : result) all.insert(h["range"]);
    return all;
  };
  EXPECT_EQ(ranges(2), (std::set<json>{range(1, 1, 6), range(3, 24, 29)})) << answer(2);
  EXPECT_EQ(ranges(3), (std::set<json>{range(3, 3, 6), range(3, 14, 17)})) << answer(3);
}

// A rename reaches every use in the site; it is refused where the name is
// not a def's, environment's, class's or method's, where the new one is no
// name, and where the call's target is decided at run time.
TEST_F(SiteNames, RenameAcrossTheSiteAndWhereItIsRefused) {
  open("index.kvx", page);
  at(2, "textDocument/prepareRename", "index.kvx", 1, 2);
  auto rename = [&](int id, int line, int character, const std::string &name) {
    request(id, "textDocument/rename",
            {{"textDocument", {{"uri", uri("index.kvx")}}}, {"position", {{"line", line}, {"character", character}}},
             {"newName", name}});
  };
  rename(3, 1, 2, "cash");
  rename(4, 2, 22, "sum"); // total: one class defines it, so c.total() is its call
  at(5, "textDocument/prepareRename", "index.kvx", 1, 9); // an attribute
  rename(6, 1, 2, "2x");
  then([&] { write("lib/till.kvx", "<defclass Till><def total>1</def></defclass>\n"); });
  notification("textDocument/didSave", {{"textDocument", {{"uri", uri("index.kvx")}}}});
  rename(7, 2, 22, "sum");
  open("lib/shop.kvx", shop);
  at(8, "textDocument/prepareRename", "lib/shop.kvx", 2, 21); // at the definition
  open("lib/price.kvx", "\n<? money(1)>\n<money n=2>\n"); // not as saved
  rename(9, 1, 2, "cash");
  run();
  EXPECT_EQ(answer(2)["result"], (json{{"range", range(1, 1, 6)}, {"placeholder", "money"}}));
  auto edits = [&](int id) {
    std::set<std::pair<std::string, json>> all;
    json changes = answer(id)["result"]["changes"];
    for (const auto &[file, list] : changes.items())
      for (const json &edit : list) all.insert({file, edit});
    return all;
  };
  auto edit = [&](const std::string &file, int line, int start, int end, const std::string &name) {
    return std::pair<std::string, json>{uri(file), {{"range", range(line, start, end)}, {"newText", name}}};
  };
  EXPECT_EQ(edits(3), (std::set<std::pair<std::string, json>>{
                          edit("lib/shop.kvx", 0, 5, 10, "cash"), edit("lib/price.kvx", 0, 3, 8, "cash"),
                          edit("lib/price.kvx", 1, 1, 6, "cash"), edit("index.kvx", 1, 1, 6, "cash"),
                          edit("index.kvx", 3, 24, 29, "cash"), edit("other.kvx", 1, 1, 6, "cash")}))
      << answer(3);
  EXPECT_EQ(edits(4), (std::set<std::pair<std::string, json>>{edit("lib/shop.kvx", 2, 20, 25, "sum"),
                                                               edit("lib/shop.kvx", 2, 44, 49, "sum"),
                                                               edit("index.kvx", 2, 21, 26, "sum")}))
      << answer(4);
  auto refusal = [&](int id) {
    EXPECT_EQ(answer(id)["error"]["code"], -32803) << answer(id);
    return answer(id)["error"].value("message", "");
  };
  EXPECT_EQ(refusal(5), "No def, environment, class or method is named here");
  EXPECT_EQ(refusal(6), "Not a name: \"2x\"");
  std::string computed = "Cannot rename total: which class's total the call at " + (site / "index.kvx").string() +
                         ":3 runs is decided at run time, and 2 classes define it";
  EXPECT_EQ(refusal(7), computed);
  EXPECT_EQ(refusal(8), computed);
  EXPECT_EQ(refusal(9), "Save " + (site / "lib/price.kvx").string() +
                            " first: its uses of money are known from the pages that include it, as saved");
}

// An include name found on the include path links to its file; one not
// found links nowhere.
TEST_F(LanguageServer, DocumentLinksOfIncludeNames) {
  write("lib/part.html", "part\n");
  begin();
  open("page.kvx", "<p>\xc3\xa9</p><include \"lib/part.html\">\n<include \"none.kvx\">\n");
  request(2, "textDocument/documentLink", {{"textDocument", {{"uri", uri("page.kvx")}}}});
  run();
  EXPECT_EQ(answer(2)["result"], (json{{{"range", range(0, 18, 31)}, {"target", uri("lib/part.html")}}})) << answer(2);
}

TEST_F(LanguageServer, MalformedMessagesGetTheProtocolsErrorsAndTheServerGoesOn) {
  at(2, "textDocument/hover", "page.kvx", 0, 0); // before initialize
  begin();
  raw("{not json");
  raw("[1, 2]");
  request(3, "no/such/method", json::object());
  notification("$/cancelRequest", {{"id", 1}});
  request(4, "textDocument/definition", {{"textDocument", {{"uri", 5}}}});
  *input += "Content-Length: nine\r\n\r\n";
  // Broken pages of every kind are only their messages.
  int typing = 10; // what is asked while such a page is typed
  for (const char *text : {"<if", "<def", "<defclass A><def A><inherit B>", "<? \"unterminated", "\xef\xbf\xbd<\x01>",
                           "<dbquery q>SELECT", "</def></defenv></if>", "<include \"missing.kvx\">"}) {
    open("broken.kvx", text);
    for (const char *method : {"textDocument/completion", "textDocument/signatureHelp"})
      at(typing++, method, "broken.kvx", 0, 40);
    request(typing++, "textDocument/semanticTokens/full", {{"textDocument", {{"uri", uri("broken.kvx")}}}});
    then({});
  }
  at(5, "textDocument/hover", "broken.kvx", 0, 1);
  run();
  EXPECT_EQ(answer(2)["error"]["code"], -32002);
  int parseErrors = 0, invalidRequests = 0;
  for (const json &m : output) {
    if (m.contains("error") && m["id"].is_null()) {
      int code = m["error"]["code"];
      parseErrors += code == -32700;
      invalidRequests += code == -32600;
    }
  }
  EXPECT_EQ(parseErrors, 1);
  EXPECT_EQ(invalidRequests, 1);
  EXPECT_EQ(answer(3)["error"]["code"], -32601);
  EXPECT_EQ(answer(4)["error"]["code"], -32602);
  EXPECT_TRUE(answer(5).contains("result"));
  for (int id = 10; id < typing; ++id) EXPECT_TRUE(answer(id).contains("result")) << answer(id);
  EXPECT_EQ(published("broken.kvx").size(), 8u);
  EXPECT_EQ(answer(999)["result"], nullptr);
  EXPECT_EQ(status, 0);
}

// A message whose Content-Length is wrong is lost at most; the messages
// after it are answered, each while the client waits for its answer.
struct WrongLength {
  const char *name;
  std::string (*header)(const std::string &body);
};

void PrintTo(const WrongLength &length, std::ostream *out) { *out << length.name; }

class AWrongContentLength : public LanguageServer, public ::testing::WithParamInterface<WrongLength> {};

TEST_P(AWrongContentLength, CostsOnlyItsMessage) {
  begin();
  json item = {{"uri", uri("page.kvx")}, {"languageId", "kvx"}, {"version", 1}, {"text", "<p>\xc3\xa9\xc3\xa9 <? 1 + ></p>"}};
  std::string body = json{{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"}, {"params", {{"textDocument", item}}}}.dump();
  *input += GetParam().header(body) + body;
  for (int id = 2; id < 5; ++id) {
    request(id, "no/such/method", json::object());
    expectAnswered(id);
  }
  open("other.kvx", "<? 1>");
  at(5, "textDocument/hover", "other.kvx", 0, 0);
  expectAnswered(5);
  run();
  for (int id = 2; id < 5; ++id) EXPECT_EQ(answer(id)["error"]["code"], -32601);
  EXPECT_TRUE(answer(5).contains("result"));
  EXPECT_EQ(published("other.kvx"), std::vector<json>{json::array()});
  EXPECT_EQ(status, 0);
}

std::string lengthHeader(const std::string &length) { return "Content-Length: " + length + "\r\n\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    LanguageServer, AWrongContentLength,
    ::testing::Values(
        WrongLength{"CharactersNotBytes", [](const std::string &body) { return lengthHeader(std::to_string(body.size() - 2)); }},
        WrongLength{"TooLarge", [](const std::string &body) { return lengthHeader(std::to_string(body.size() + 500)); }},
        WrongLength{"BeyondTheLimit", [](const std::string &) { return lengthHeader(std::to_string(kMaxMessageBytes + 1)); }},
        WrongLength{"Negative", [](const std::string &) { return lengthHeader("-40"); }},
        WrongLength{"NotANumber", [](const std::string &) { return lengthHeader("forty"); }}),
    [](const ::testing::TestParamInfo<WrongLength> &info) { return std::string(info.param.name); });

TEST_F(LanguageServer, ExitWithoutShutdownIsStatus1) {
  begin();
  run(false);
  EXPECT_EQ(status, 1);
}

} // namespace
