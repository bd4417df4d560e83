// Values as text, and the HTML and URL writers.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/value.h"
#include "support/tuple_builders.h"

namespace {

class ValueText : public ::testing::Test, public RequestFixture {
protected:
  Value str(const char *text) { return textValue(context(), text); }
};

TEST_F(ValueText, Value2CharTexts) {
  Value tuple;
  newTupleValue(context(), tuple);
  struct Case {
    Value value;
    const char *text; // null: no text
  } cases[] = {
      {integerValue(42), "42"},
      {integerValue(-2147483647 - 1), "-2147483648"},
      {realValue(1.5), "1.500000"},
      {realValue(-0.0000004), "-0.000000"},
      {realValue(1e20), "100000000000000000000.000000"},
      {booleanValue(true), "true"},
      {booleanValue(false), "false"},
      {str("abc"), "abc"},
      {stringValue(nullptr, 0), ""},
      {tuple, "(tuple)"},
      {closureValue(tuple.tuple, 1), "(closure)"},
      {nullValue(), nullptr},
      {errorValue(), nullptr},
  };
  for (const Case &c : cases) {
    const char *text = Value2Char(context(), c.value);
    if (!c.text) {
      EXPECT_EQ(text, nullptr) << static_cast<int>(c.value.type);
      continue;
    }
    ASSERT_NE(text, nullptr) << c.text;
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(ValueText, Value2CharOfAStringIsACopy) {
  Value s = str("abc");
  const char *text = Value2Char(context(), s);
  EXPECT_NE(text, s.bytes);
  EXPECT_STREQ(text, "abc");
}

TEST_F(ValueText, Value2CharOfAnUnknownTypeReportsAndGivesQuestionMarks) {
  Value bad = makeValue(static_cast<ValueType>(9));
  EXPECT_STREQ(Value2Char(context(), bad), "???");
  std::string printed = collect([&] { printMessages(context()); });
  EXPECT_EQ(printed, "<pre>Value2Char: Internal error: not a valid type: 9\n</pre>\n");
}

TEST_F(ValueText, Value2CharUrlEncodesInQueryMode) {
  struct Case {
    Value value;
    const char *written;
  } cases[] = {
      {str("a b&c"), "a+b%26c"},
      {str("\xc3\xa4/x=1"), "%c3%a4%2fx%3d1"},
      {str("*-.@_~"), "*-.@_%7e"},
      {integerValue(-5), "-5"},
      {realValue(2.5), "2.500000"},
      {nullValue(), ""},
  };
  for (const Case &c : cases) EXPECT_EQ(collect([&] { Value2CharUrl(context(), c.value); }), c.written);
}

TEST_F(ValueText, UrlModes) {
  struct Case {
    const char *text;
    UrlMode mode;
    const char *written;
  } cases[] = {
      {"a b", UrlMode::Path, "a%20b"},
      {"a b", UrlMode::Query, "a+b"},
      {"/dir/f.kvx?x#y", UrlMode::Path, "/dir/f.kvx%3fx%23y"},
      {"/dir/f.kvx?x#y", UrlMode::Query, "%2fdir%2ff.kvx%3fx%23y"},
      {"!$&'()+,:;=@", UrlMode::Path, "!$&'()+,:;=@"},
      {"!$&'()+,:;=@", UrlMode::Query, "%21%24%26%27%28%29%2b%2c%3a%3b%3d@"},
      {"\"%<>[\\]^`{|}~", UrlMode::Path, "%22%25%3c%3e%5b%5c%5d%5e%60%7b%7c%7d%7e"},
      {"\t\x7f\xff", UrlMode::Path, "%09%7f%ff"},
  };
  for (const Case &c : cases) EXPECT_EQ(collect([&] { writeUrl(context(), c.text, c.mode); }), c.written) << c.text;
}

TEST_F(ValueText, HtmlEscaping) {
  EXPECT_EQ(collect([&] { writeHtml(context(), "<a href=\"x\">&^</a>", Escaping::On); }),
            "&lt;a href=&quot;x&quot;&gt;&amp;&icirc;&lt;/a&gt;");
  EXPECT_EQ(collect([&] { writeHtml(context(), "<b>", Escaping::Off); }), "<b>");
  EXPECT_EQ(collect([&] { writeHtml(context(), "<b>&", Escaping::On, 2); }), "&lt;b");
  EXPECT_EQ(collect([&] { writeHtml(context(), nullptr, Escaping::On); }), "");
  std::string longText(2000, '<');
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "&lt;";
  EXPECT_EQ(collect([&] { writeHtml(context(), longText.c_str(), Escaping::On); }), expected);
}

TEST_F(ValueText, HtmlWithGermanChars) {
  setOptionFromText(config, Option::Germanchar, "on");
  struct Case {
    const char *text;
    Escaping escaping;
    const char *written;
  } cases[] = {
      {"\xe4\x84", Escaping::On, "&auml;&auml;"}, // Latin-1 and DOS a-umlaut alike
      {"a\r\nb\tc", Escaping::On, "a\nb\tc"},    // carriage return dropped
      {"\x01\x7f\x80\x9f", Escaping::On, ""},
      {"\x81\x8e\x94\x99\x9a\xe1", Escaping::On, "&uuml;&Auml;&ouml;&Ouml;&Uuml;&szlig;"},
      {"\xa0\xa1\xa6\xaa", Escaping::On, "\xa0&iexcl;&brkbar;&ordf;"},
      {"\xab\xc3\xff", Escaping::On, "&#171;&#195;&#255;"},
      {"\xc4\xd6\xdc\xdf\xf6\xfc", Escaping::On, "&Auml;&Ouml;&Uuml;&szlig;&ouml;&uuml;"},
      {"<\xe4>", Escaping::On, "&lt;&auml;&gt;"},
      {"<\xe4>", Escaping::Off, "<&auml;>"},
  };
  for (const Case &c : cases) EXPECT_EQ(collect([&] { writeHtml(context(), c.text, c.escaping); }), c.written) << c.text;
  setOptionFromText(config, Option::Germanchar, "off");
  EXPECT_EQ(collect([&] { writeHtml(context(), "\xe4\r", Escaping::On); }), "\xe4\r");
}

} // namespace
