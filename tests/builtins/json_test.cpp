// json_encode and json_decode through compiled pages; json_decode on the
// files of a public JSON conformance suite, and what json_encode writes read
// back to an equal value.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "builtin_pages.h"
#include "builtins/arguments.h"
#include "builtins/json_text.h"

namespace {

TEST(JsonBuiltins, Encode) {
  const PageCase cases[] = {
      {R"(<? json_encode(0) html>,<? json_encode(-2147483647 - 1) html>,<? json_encode(2147483647) html>)",
       "0,-2147483648,2147483647"},
      {R"(<? json_encode(1.5) html>,<? json_encode(real(3)) html>,<? json_encode(0.1) html>,<? json_encode(-real("0")) html>)",
       "1.5,3.0,0.1,-0.0"},
      {R"(<? json_encode(real("1e300")) html>,<? json_encode(real("5e-324")) html>,<? json_encode(real("1.7976931348623157e308")) html>)",
       "1e+300,5e-324,1.7976931348623157e+308"},
      {R"(<? json_encode(true) html>,<? json_encode(false) html>,<? json_encode(null) html>)", "true,false,null"},
      // quotes, backslashes and control bytes escaped; "/", DEL and UTF-8 as they are
      {R"(<? json_encode('a"b\\c/' + chr(1) + chr(8) + chr(9) + chr(10) + chr(12) + chr(13) + chr(31) + chr(127)) html>)",
       "\"a\\\"b\\\\c/\\u0001\\b\\t\\n\\f\\r\\u001f\x7f\""},
      {R"(<? json_encode("Grüße 日本 😀") html>,<? json_encode("") html>)", "\"Grüße 日本 😀\",\"\""},
      {R"(<? json_encode(chr(0) + "x") html>)", "\"\\u0000x\""},
      // named fields: an object in field order; unnamed ones: an array
      {R"(<let t = emptytuple><let t.b = 1><let t.a = "x"><let t.c = ArAppend(array(0), 1, null, emptytuple)><? json_encode(t) html>)",
       R"({"b":1,"a":"x","c":[1,null,[]]})"},
      {R"(<let t = emptytuple><let t["k\"ey"] = 1><? json_encode(t) html>)", R"({"k\"ey":1})"},
      // the same value, the same text
      {R"(<let t = json_decode('{"z":1,"a":[2,{"m":3.25}]}')><? json_encode(t) html>|<? json_encode(t) html>)",
       R"({"z":1,"a":[2,{"m":3.25}]}|{"z":1,"a":[2,{"m":3.25}]})"},
  };
  expectPages(cases);
}

TEST(JsonBuiltins, EncodeErrors) {
  const PageCase cases[] = {
      {R"(<? json_encode(chr(200))>)", "|error: 1/4 json_encode: the string at $ is not UTF-8 (byte 0)"},
      {R"(<let u = emptytuple><let u.names = ArAppend(array(0), "ok", "Gr" + chr(252) + "n")><let t = emptytuple><let t.user = u><? json_encode(t)>)",
       "|error: 1/123 json_encode: the string at $.user.names[1] is not UTF-8 (byte 2)"},
      // a sequence cut short, an overlong form, a surrogate
      {R"(<? json_encode(ArAppend(array(0), chr(226) + chr(130)))>)",
       "|error: 1/4 json_encode: the string at $[0] is not UTF-8 (byte 0)"},
      {R"(<? json_encode(ArAppend(array(0), "a" + chr(192) + chr(175)))>)",
       "|error: 1/4 json_encode: the string at $[0] is not UTF-8 (byte 1)"},
      {R"(<? json_encode(chr(237) + chr(160) + chr(128))>)", "|error: 1/4 json_encode: the string at $ is not UTF-8 (byte 0)"},
      {R"(<let t = emptytuple><let t[chr(255)] = 1><? json_encode(t)>)",
       "|error: 1/45 json_encode: the name of the field at $.\xff is not UTF-8 (byte 0)"},
      {R"(<let t = emptytuple><let t.x = real("inf")><? json_encode(t)>)",
       "|error: 1/47 json_encode: the Real at $.x is not finite"},
      {R"(<? json_encode(real("nan"))>)", "|error: 1/4 json_encode: the Real at $ is not finite"},
      {R"(<let t = ArAppend(array(0), 1)><let t.a = 2><? json_encode(ArAppend(array(0), t))>)",
       "|error: 1/48 json_encode: the tuple at $[0] mixes named and unnamed fields"},
      {R"(<let t = emptytuple><let t.a = 2><? json_encode(ArAppend(t, 1))>)",
       "|error: 1/37 json_encode: the tuple at $ mixes named and unnamed fields"},
      // a tuple that holds itself
      {R"(<let t = array(1)><let t[0] = t><? json_encode(t)>)", "|error: 1/36 json_encode: nesting deeper than 512"},
      {R"(<? json_encode(1, 2)>)", "compile: 1:4 Too many parameters for function: json_encode"},
  };
  expectPages(cases);
}

TEST(JsonBuiltins, Decode) {
  const PageCase cases[] = {
      // objects: named fields in document order; arrays: unnamed fields
      {R"(<let v = json_decode('{"b": [10, "x", true, null], "a": {"c": -1}}')><? len(v)>,<? fname(v[0])>,<? fname(v[1])>,<? v.b[0]>,<? v.b[1]>,<? v.b[2]>,<? isnull(v.b[3])>,<? v.a.c>,<? len(v.b)>)",
       "2,b,a,10,x,true,true,-1,4"},
      {R"(<? isinteger(json_decode("2147483647"))>,<? isinteger(json_decode("-2147483648"))>,<? isreal(json_decode("2147483648"))>,<? isreal(json_decode("-2147483649"))>,<? isreal(json_decode("1.0"))>,<? isreal(json_decode("1e2"))>)",
       "true,true,true,true,true,true"},
      {R"(<? json_decode("18446744073709551616")>,<? json_decode("-0")>,<? json_decode("1E2")>)",
       "18446744073709551616.000000,0,100.000000"},
      {R"(<? json_decode('"\\u00e9\\ud83d\\ude00\\n"') html>|<? len(json_decode('"a\\u0000b"'))>)", "é😀\n|3"},
      {R"(<? isbool(json_decode("false"))>,<? istuple(json_decode("[]"))>,<? len(json_decode("{}"))>,<? isnull(json_decode(" null "))>)",
       "true,true,0,true"},
      // a duplicated name stays twice, in order
      {R"(<let v = json_decode('{"a":1,"a":2}')><? len(v)>,<? v[0]>,<? v[1]>)", "2,1,2"},
      {R"(<let v = json_decode('{"":1}')><? json_encode(v) html>)", R"({"":1})"},
      // a byte-order mark before the text is passed over
      {"<? json_encode(json_decode(\"\xef\xbb\xbf{}\")) html>", "[]"},
  };
  expectPages(cases);
}

// 512 levels decode; one more is refused where it opens.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonBuiltins, DecodeErrors) {
  const PageCase cases[] = {
      {"<? json_decode('[1,\n 2,,]')>", "|error: 1/4 json_decode: line 2, column 4: unexpected ','; expected '[', '{', or a literal"},
      {R"(<? json_decode('{"a":tru}')>)", "|error: 1/4 json_decode: line 1, column 9: invalid literal; last read: '&quot;a&quot;:tru}'"},
      {R"(<? json_decode('{"é":x}')>)", "|error: 1/4 json_decode: line 1, column 6: invalid literal; last read: '&quot;é&quot;:x'"},
      {R"(<? json_decode('')>)", "|error: 1/4 json_decode: line 1, column 1: unexpected end of input; expected '[', '{', or a literal"},
      {R"(<? json_decode('[1] 2')>)", "|error: 1/4 json_decode: line 1, column 5: unexpected number literal; expected end of input"},
      {R"(<? json_decode("1e400")>)", "|error: 1/4 json_decode: line 1, column 5: number overflow parsing '1e400'"},
      {R"(<? json_decode('"\\ud800"')>)",
       "|error: 1/4 json_decode: line 1, column 8: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '&quot;\\ud800&quot;'"},
      {R"(<? json_decode('"a' + chr(255) + '"')>)",
       "|error: 1/4 json_decode: line 1, column 3: invalid string: ill-formed UTF-8 byte; last read: '&quot;a\xff'"},
      {R"(<? json_decode('["<b>",x]')>)", "|error: 1/4 json_decode: line 1, column 8: invalid literal; last read: '&quot;&lt;b&gt;&quot;,x'"},
      {R"(<? json_decode('["<b>' + chr(10) + '"]')>)",
       "|error: 1/4 json_decode: line 1, column 6: invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '&quot;&lt;b&gt;&lt;U+000A&gt;'"},
      {R"(<? json_decode("[1]" + chr(0))>)", "|error: 1/4 json_decode: line 1, column 4: a NUL byte; expected end of input"},
      {R"(<? json_decode(5)>)", "|error: 1/4 Parameter 1 must be of type String."},
      {R"(<? json_decode(null)>)", "|error: 1/4 Parameter 1 must be of type String."},
  };
  expectPages(cases);
  EXPECT_EQ(runPage("<? len(json_decode('" + nested(512) + "'))>"), "1");
  EXPECT_EQ(runPage("<? json_decode('" + nested(513) + "')>"),
            "|error: 1/4 json_decode: line 1, column 513: nesting deeper than 512");
  EXPECT_EQ(runPage("<? json_decode('{\"a\":\n[{\"b\":" + nested(511) + "}]}')>"),
            "|error: 1/4 json_decode: line 2, column 516: nesting deeper than 512");
  EXPECT_EQ(runPage("<? json_decode('" + std::string(100000, '[') + "')>"),
            "|error: 1/4 json_decode: line 1, column 513: nesting deeper than 512");
}

// ---------------------------------------------------------------- the suite

// Whether two values are the same: type, names, order and content.
bool sameValue(RequestContext &ctx, const Value &a, const Value &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
  case ValueType::Null: return true;
  case ValueType::Boolean:
  case ValueType::Integer: return a.integer == b.integer;
  case ValueType::Real: return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
  case ValueType::String: return bytesOf(a) == bytesOf(b);
  case ValueType::Tuple:
    if (a.tuple->count != b.tuple->count) return false;
    for (std::int32_t i = 0; i < a.tuple->count; ++i) {
      const Field &fa = a.tuple->fields[i], &fb = b.tuple->fields[i];
      if (fa.ident != fb.ident || !sameValue(ctx, fa.value, fb.value)) return false;
    }
    return true;
  default: return false;
  }
}

std::string fileText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What json_decode does with the files whose outcome the suite leaves open:
// true when it decodes. Numbers out of a double's range and strings that are
// not UTF-8 (bytes, or lone surrogates written as escapes) are refused; a
// UTF-8 byte-order mark is passed over; UTF-16 text is not JSON here.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},   // 123.456e-789: 0.0
    {"i_number_huge_exp.json", false},             // overflow
    {"i_number_neg_int_huge_exp.json", false},     // -1e+9999: overflow
    {"i_number_pos_double_huge_exp.json", false},  // overflow
    {"i_number_real_neg_overflow.json", false},    // overflow
    {"i_number_real_pos_overflow.json", false},    // overflow
    {"i_number_real_underflow.json", true},        // 123e-10000000: 0.0
    {"i_number_too_big_neg_int.json", true},       // a Real
    {"i_number_too_big_pos_int.json", true},       // a Real
    {"i_number_very_big_negative_int.json", true}, // a Real
    {"i_object_key_lone_2nd_surrogate.json", false},
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},
    {"i_structure_UTF-8_BOM_empty_object.json", true},
};

// Every y_ file decodes, and what json_encode writes of it decodes to the
// same value; every n_ file is refused; every i_ file has the outcome of
// the table above.
TEST(JsonConformance, TestSuite) {
  if (!std::filesystem::is_directory(KORVEX_JSON_TEST_SUITE))
    GTEST_SKIP() << "the conformance files are not in " << KORVEX_JSON_TEST_SUITE;
  std::size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(KORVEX_JSON_TEST_SUITE)) {
    std::string name = entry.path().filename().string();
    std::string text = fileText(entry.path());
    RequestFixture request;
    RequestContext &ctx = request.context();
    JsonDecoding decoded = decodeJson(ctx, text);
    ++files;
    switch (name[0]) {
    case 'y': {
      ASSERT_EQ(decoded.error, "") << name;
      JsonEncoding encoded = encodeJson(ctx, decoded.value);
      ASSERT_EQ(encoded.error, "") << name;
      JsonDecoding again = decodeJson(ctx, encoded.text);
      ASSERT_EQ(again.error, "") << name << ": " << encoded.text;
      EXPECT_TRUE(sameValue(ctx, decoded.value, again.value)) << name << ": " << encoded.text;
      break;
    }
    case 'n': EXPECT_NE(decoded.error, "") << name; break;
    case 'i':
      ASSERT_TRUE(kImplementationDefined.contains(name)) << name;
      EXPECT_EQ(decoded.error.empty(), kImplementationDefined.at(name)) << name << ": " << decoded.error;
      break;
    default: ADD_FAILURE() << name;
    }
  }
  EXPECT_GT(files, 0u);
}

// Values a page makes, written and read back.
TEST(JsonConformance, RoundTrip) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  const char *texts[] = {
      R"([0,-2147483648,2147483647,2147483648,-2147483649,0.1,-0.0,5e-324,1.7976931348623157e+308,1e+300,123456789.125])",
      R"({"a":{"b":{"c":[[],[[]],"\u0000\u001f\"\\/","é日😀"]}},"t":true,"f":false,"n":null,"":""})",
      R"([{"x":1,"x":2},{"y":[{}]}])",
  };
  for (const char *text : texts) {
    JsonDecoding first = decodeJson(ctx, text);
    ASSERT_EQ(first.error, "") << text;
    JsonEncoding written = encodeJson(ctx, first.value);
    ASSERT_EQ(written.error, "") << text;
    JsonDecoding second = decodeJson(ctx, written.text);
    ASSERT_EQ(second.error, "") << written.text;
    EXPECT_TRUE(sameValue(ctx, first.value, second.value)) << text << " -> " << written.text;
    EXPECT_EQ(encodeJson(ctx, second.value).text, written.text);
  }
}

} // namespace
