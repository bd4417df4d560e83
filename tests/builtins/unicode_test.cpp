// The u_ built-ins through compiled pages: characters rather than bytes,
// full case mapping, the four normal forms; compared with what PHP's
// mbstring and intl make of the same texts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "builtin_pages.h"
#include "server/test_server.h"

namespace {

TEST(UnicodeBuiltins, Results) {
  const PageCase cases[] = {
      {R"(<? u_length("")>,<? u_length("abc")>,<? u_length("Grüße 日本 😀")>,<? len("é")>,<? u_length("é")>)",
       "0,3,10,2,1"},
      {R"(<? u_upper("straße") html>,<? u_lower("STRASSE ẞ") html>,<? u_upper("ﬁx ŉ") html>,<? u_lower("İ") html>)",
       "STRASSE,strasse ß,FIX ʼN,i̇"},
      {R"(<? u_upper("ᾳ ΐ") html>,<? u_upper("𐐨") html>,<? u_lower("ΟΔΥΣΣΕΥΣ") html>)", "ΑΙ \u0399\u0308\u0301,𐐀,οδυσσευσ"},
      // start and length in characters; negative ones count from the end
      {R"([<? u_substring("日本語テキスト", 2, 3) html>][<? u_substring("日本語", 1) html>][<? u_substring("日本語", -2) html>])",
       "[語テキ][本語][本語]"},
      {R"([<? u_substring("日本語", 1, -1) html>][<? u_substring("日本語", 1, null) html>][<? u_substring("日本語", -9, 1) html>])",
       "[本][本語][日]"},
      {R"([<? u_substring("日本語", 3) html>][<? u_substring("日本語", 7, 2) html>][<? u_substring("日本語", 2, -5) html>][<? u_substring("日本語", 0, 0) html>])",
       "[][][][]"},
      {R"(<? len(u_normalize("é", "NFD"))>,<? len(u_normalize("é", "NFC"))>,<? u_normalize("ﬁ²", "NFKC") html>,<? u_normalize("Å", "NFC") html>)",
       "3,2,fi2,Å"},
      {R"(<? u_valid("Grüße")>,<? u_valid("")>,<? u_valid(chr(255))>,<? u_valid(chr(237) + chr(160) + chr(128))>,<? u_valid(chr(192) + chr(175))>)",
       "true,true,false,false,false"},
      // a NUL is a character like any other
      {R"(<? u_length("a" + chr(0) + "é")>,<? len(u_upper("a" + chr(0) + "é"))>,<? len(u_normalize("a" + chr(0) + "é", "NFD"))>)",
       "3,4,5"},
  };
  expectPages(cases);
}

TEST(UnicodeBuiltins, Errors) {
  const PageCase cases[] = {
      {R"(<? u_length("ab" + chr(255))>)", "|error: 1/4 u_length: the text is not UTF-8 at byte 2"},
      {R"(<? u_substring("é" + chr(195), 0, 1)>)", "|error: 1/4 u_substring: the text is not UTF-8 at byte 2"},
      {R"(<? u_upper(chr(237) + chr(160) + chr(128))>)", "|error: 1/4 u_upper: the text is not UTF-8 at byte 0"},
      {R"(<? u_lower("x" + chr(192) + chr(175))>)", "|error: 1/4 u_lower: the text is not UTF-8 at byte 1"},
      {R"(<? u_normalize("日本" + chr(230) + chr(151), "NFC")>)", "|error: 1/4 u_normalize: the text is not UTF-8 at byte 6"},
      {R"(<? u_normalize("x", "nfc")>)", R"(|error: 1/4 u_normalize: the form must be "NFC", "NFD", "NFKC" or "NFKD")"},
      {R"(<? u_length(5)>)", "|error: 1/4 Parameter 1 must be of type String."},
      {R"(<? u_valid(null)>)", "|error: 1/4 Parameter 1 must be of type String."},
      {R"(<? u_substring("x", "1")>)", "|error: 1/4 Parameter 2 must be of type Integer."},
      {R"(<? u_substring("x", 0, "1")>)", "|error: 1/4 Parameter 3 must be of type Integer."},
      {R"(<? u_normalize("x", 1)>)", "|error: 1/4 Parameter 2 must be of type String."},
      {R"(<? u_substring("x")>)", "compile: 1:4 Too few parameters for function: u_substring"},
  };
  expectPages(cases);
}

// ---------------------------------------------------------------- PHP

// Texts of several scripts, case pairs that map to more than one
// character, compatibility forms and combining sequences.
const char *const kTexts[] = {
    "",
    "Hello, World!",
    "straße STRASSE",
    "Ærøskøbing Åland",
    "Tiếng Việt có dấu",
    "e\u0301 vs \u00e9 and a\u0308\u0304",
    "İstanbul ılık ışık",
    "Ελληνικά: ΑΒΓΔ αβγδ ΐΰ",
    "ᾳ ᾼ ῳ ᾈ",
    "Русский текст ЁЖЗ",
    "Українська ґїє",
    "Հայերեն և ﬓ",
    "ქართული ენა",
    "עִבְרִית שָׁלוֹם",
    "العربية لُغَة",
    "हिन्दी भाषा",
    "ภาษาไทย",
    "中文汉字 繁體",
    "日本語のテキスト ｶﾞｷﾞ",
    "한국어 텍스트",
    "ﬁﬂﬀ ligatures ŉ ǰ",
    "ＦＵＬＬ ｗｉｄｔｈ",
    "Ⅻ ① x² H₂O ½",
    "ǅungla ǈ ǋ",
    "Ω Å K",
    "𐐨𐐩 𐐀 Deseret",
    "Ꭰ Ꮳ ꭰ Cherokee",
    "😀👍🏽 👨‍👩‍👧 🇩🇪",
    "Z̤͔ͧ̑̓ä͖̭̈̇lͮ̒ͫǧ̗͚̚o̙̔ͮ̇͐̇",
    "ＡＢＣ１２３ ﾊﾝｶｸ",
    "µ ſ ﬆ ΐ",
    "Ǆ ǆ ǲ ɐ Ɐ",
};

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// The korvex side of each result of mb_reference.php, in its order.
const char *const kUnicodeResults[] = {
    "u_length(gl.s)",        "u_substring(gl.s, 1, 3)", "u_substring(gl.s, -3)",     "u_substring(gl.s, 2, -1)",
    "u_upper(gl.s)",         "u_lower(gl.s)",           "u_normalize(gl.s, \"NFC\")", "u_normalize(gl.s, \"NFD\")",
    "u_normalize(gl.s, \"NFKC\")", "u_normalize(gl.s, \"NFKD\")", "u_valid(gl.s)",
};

std::vector<std::string> korvexResults(const std::string &text) {
  std::string page;
  for (const char *call : kUnicodeResults) page += std::string(page.empty() ? "" : "\x01") + "<? " + call + " html>";
  ParseFixture fixture;
  RequestContext &ctx = fixture.context();
  Field *s = findOrAddField(ctx, ctx.interp->globalScope.tuple, internIdent(ctx, "s"));
  StringRef bytes = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  s->value = stringValue(bytes.bytes, bytes.length);
  std::string out = runPageIn(fixture, page);
  std::vector<std::string> results;
  std::stringstream split(out);
  for (std::string part; std::getline(split, part, '\x01');) results.push_back(part);
  if (out.ends_with('\x01')) results.push_back("");
  return results;
}

TEST(UnicodeBuiltins, AgreeWithPhp) {
  std::vector<std::string> arguments{KORVEX_MB_REFERENCE};
  for (const char *text : kTexts) arguments.push_back(hex(text));
  CommandResult php = runCommand(KORVEX_PHP, arguments);
  ASSERT_EQ(php.status, 0) << php.output;
  std::stringstream lines(php.output);
  for (const char *text : kTexts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << text;
    std::vector<std::string> expected;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) expected.push_back(unhex(field));
    if (line.ends_with('|')) expected.push_back("");
    std::vector<std::string> got = korvexResults(text);
    ASSERT_EQ(got.size(), std::size(kUnicodeResults)) << text;
    ASSERT_EQ(expected.size(), std::size(kUnicodeResults)) << text;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << kUnicodeResults[i] << " of " << text;
  }
}

} // namespace
