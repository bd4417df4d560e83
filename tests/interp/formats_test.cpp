// Printing values: the default display, the named formats and the format
// strings, each as small pages run against a few global values.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "db/database_state.h"
#include "interp/named_formats.h"
#include "run_fixture.h"
#include "support/parse_fixture.h"
#include "support/tuple_builders.h"

namespace {

using Setup = std::function<void(RequestContext &, Tuple *globals)>;

Value tupleOf(RequestContext &ctx, std::initializer_list<std::pair<const char *, Value>> fields) {
  Value v;
  Tuple *t = newTupleValue(ctx, v);
  for (const auto &[name, value] : fields) addField(ctx, t, name, value);
  return v;
}

// gl: i 42, r 2.5, s "a<b c", n Null, e Error, b true, f false, list (1, 2, 3),
// holes (1, Null, 3), rec (x=1, y="v w", z=Null), nest (a=1, b=(c=2, d=3)),
// cyc (a=1, me=cyc), js "a\"b'c\\d\ne".
void standardGlobals(RequestContext &ctx, Tuple *gl) {
  addField(ctx, gl, "i", integerValue(42));
  addField(ctx, gl, "r", realValue(2.5));
  addField(ctx, gl, "s", textValue(ctx, "a<b c"));
  addField(ctx, gl, "n", nullValue());
  addField(ctx, gl, "e", errorValue());
  addField(ctx, gl, "b", booleanValue(true));
  addField(ctx, gl, "f", booleanValue(false));
  addField(ctx, gl, "list",
           tupleOf(ctx, {{nullptr, integerValue(1)}, {nullptr, integerValue(2)}, {nullptr, integerValue(3)}}));
  addField(ctx, gl, "holes",
           tupleOf(ctx, {{nullptr, integerValue(1)}, {nullptr, nullValue()}, {nullptr, integerValue(3)}}));
  addField(ctx, gl, "rec", tupleOf(ctx, {{"x", integerValue(1)}, {"y", textValue(ctx, "v w")}, {"z", nullValue()}}));
  Value inner = tupleOf(ctx, {{"c", integerValue(2)}, {"d", integerValue(3)}});
  addField(ctx, gl, "nest", tupleOf(ctx, {{"a", integerValue(1)}, {"b", inner}}));
  Value cyc = tupleOf(ctx, {{"a", integerValue(1)}});
  addTuple(ctx, cyc.tuple, "me", cyc.tuple);
  addField(ctx, gl, "cyc", cyc);
  addField(ctx, gl, "js", textValue(ctx, "a\"b'c\\d\ne"));
}

// A page with parse messages returns early with "compile: " in front, so it cannot be mistaken for
// output. The setup runs after compiling and before the run, filling the global scope's tuple that
// pages read as gl.
std::string runPageText(std::string_view page, const Setup &setup = standardGlobals) {
  ParseFixture fixture;
  fixture.parse(page);
  std::string messages = fixture.messages();
  if (!messages.empty()) return "compile: " + messages;
  CodeUnit *unit = compileUnit(fixture.context(), fixture.tree, false);
  RequestContext &ctx = fixture.context();
  setup(ctx, interpState(ctx).globalScope.tuple);
  return runAsPage(fixture, *unit);
}

struct Case {
  const char *page;
  const char *expected;
};

template <std::size_t N> void expectAll(const Case (&cases)[N]) {
  for (const Case &c : cases) EXPECT_EQ(runPageText(c.page), c.expected) << c.page;
}

// Builds the tail that a failed run adds to its output. The line is fixed at 1, so it suits pages
// written on one line. Columns count from 1: in "a<? 1 input>" the "?" is column 3.
std::string error(const char *text, int column) {
  return "|error: in ** DYNAMIC TEXT ** 1/" + std::to_string(column) + " " + text;
}

// The quoted format depends on where the output goes: on the page it gives double quotes around
// escaped text, in collected text single quotes with inner ones doubled, and a bare NULL for Null.
TEST(Formats, DefaultDisplayAndNamedFormats) {
  const Case cases[] = {
      {"<? \"<b>\">", "&lt;b&gt;"},
      {"<? \"<b>\" html>", "<b>"},
      {"<? 2.5>|<? true>|<? null>|<? 7>", "2.500000|true||7"},
      {"<? \"a b&c\" furl>", "a+b%26c"},
      {"<? 7 furl>|<? null furl>", "7|"},
      {"<? \"<b>\" quoted>", "\"&lt;b&gt;\""},
      {"<? \"<b>\" hstv>", "\"<b>\""}, // outside a database tag: quoted, raw
      // Collected output is raw; printing the collected text escapes it once.
      {"<assign s><? \"<b>\"></assign><? s>", "&lt;b&gt;"},
      {"<assign s><? \"<b>\"></assign><? s html>", "<b>"},
      // Collected for SQL: quoted becomes an SQL literal.
      {"<assign s><? \"O'Hara\" quoted>,<? 5 quoted>,<? null quoted></assign><? s html>", "'O''Hara','5',NULL"},
      {"<? gl.rec>", "(x=1, y=\"v w\", z=null)"},
  };
  expectAll(cases);
}

TEST(Formats, RefusedFormats) {
  // The "a" printed before the failure stays in the output. A refused named format is reported at
  // the "?" of its tag, whereas a format given as an expression is reported at that expression, as
  // in the third check, where f is column 17.
  EXPECT_EQ(runPageText("a<? 1 input>"), "a" + error("Invalid format specification", 3));
  EXPECT_EQ(runPageText("<? 1 cdfn>"), error("Invalid format specification", 2));
  EXPECT_EQ(runPageText("<let f = 5><? 1 f>"), error("Format must be of type string", 17));
}

TEST(Formats, GermanCharsInPrintedStrings) {
  auto page = [](bool german) {
    return runPageText("<? gl.t>", [german](RequestContext &ctx, Tuple *gl) {
      setOptionFromText(*const_cast<Configuration *>(ctx.env->configuration), Option::Germanchar,
                        german ? "on" : "off");
      addField(ctx, gl, "t", textValue(ctx, "\xe4\x84\r\n<"));
    });
  };
  EXPECT_EQ(page(true), "&auml;&auml;\n&lt;");
  EXPECT_EQ(page(false), "\xe4\x84\r\n&lt;");
}

// Width counts the characters before escaping: "a<b c" has 5, so "%7H" puts 2 blanks in front
// although the escaped text is already longer than 7. "%cA" prints 42 as the character with that
// code, "*". A Boolean under "%nP" prints its name when true and nothing when false.
TEST(Formats, ScalarsAcrossTheModes) {
  const Case cases[] = {
      {"<? gl.i \"%A\">|<? gl.i \"%5A\">|<? gl.i \"%-5A\">|<? gl.i \"%05A\">", "42|   42|42   |00042"},
      {"<? gl.i \"%xA\">|<? gl.i \"%XA\">|<? gl.i \"%oA\">|<? gl.i \"%#xA\">|<? gl.i \"%+A\">", "2a|2A|52|0x2a|+42"},
      {"<? gl.i \"%cA\">", "*"},
      {"<? gl.r \"%A\">|<? gl.r \"%.2A\">|<? gl.r \"%eA\">|<? gl.r \"%gA\">|<? gl.r \"%8.1A\">",
       "2.500000|2.50|2.500000e+00|2.5|     2.5"},
      {"<? gl.s \"%H\">|<? gl.s \"%\">|<? gl.s \"%A\">|<? gl.s \"%P\">", "a&lt;b c|a&lt;b c|a<b c|\"a&lt;b c\""},
      {"<? gl.s \"%7H\">|<? gl.s \"%-7A\">|", "  a&lt;b c|a<b c  |"},
      {"<? gl.s \"%U\">|<? gl.s \"%UF\">", "a%3cb+c|a%3cb%20c"},
      {"<? gl.js \"%J\">|<? gl.i \"%J\">|<? gl.b \"%J\">", "\"a\\\"b\\'c\\\\d\\ne\"|42|true"},
      {"<? gl.s \"%Q\">|<? gl.i \"%Q\">", "\"a&lt;b c\"|\"42\""},
      {"<? gl.s \"%T\">|<? gl.s \"%-T\">", "<td align=\"right\">a&lt;b c</td>|<td>a&lt;b c</td>"},
      {"<? gl.s \"%F\">", "<input type=\"text\" name=\"s\" value=\"a&lt;b c\">"},
      {"<? gl.s \"%h5F\">", "<input type=\"hidden\" name=\"s\" value=\"a&lt;b c\" size=\"5\">"},
      {"<? gl.s \"%TF\">|<? gl.s \"%-FT\">",
       "<td align=\"right\"><input type=\"text\" name=\"s\" value=\"a&lt;b c\"></td>|"
       "<td><input type=\"text\" name=\"s\" value=\"a&lt;b c\"></td>"},
      // Lead text, names
      {"<? gl.i \"x: %A\">|<? gl.i \"%nA\">|<? gl.i \"%nT\">", "x: 42|i=42|<td>i</td><td align=\"right\">42</td>"},
      {"<? gl.b \"%nP\">|<? gl.f \"%nP\">|<? gl.b \"%P\">", "b||\"true\""},
      {"<? gl.s \"%NVA\">|<? 5 \"%nA\">", "s|5"}, // a computed value has no name
      // Unknown letters are ignored; no '%' reads letters from the start.
      {"<? gl.i \"%zkA\">|<? gl.i \"A\">|<? gl.s \"H\">", "42|42|a&lt;b c"},
  };
  expectAll(cases);
}

// Lead text is dropped together with a Null, so "x%A" prints nothing, but it returns once N
// supplies a substitute, as in "x=NULL". The letter after N picks the substitute: 0 gives 0, b
// gives false, r gives 0.000000.
TEST(Formats, NullAndUndefinedValues) {
  const Case cases[] = {
      {"[<? gl.n \"x%A\">][<? gl.n \"x%H\">][<? gl.n \"x%U\">][<? gl.n \"x%P\">]", "[][][][]"},
      {"<? gl.n \"%J\">|<? gl.n \"%Q\">|<? gl.n \"%T\">|<? gl.n \"%F\">",
       "null|NULL|<td align=\"right\"></td>|<input type=\"text\" name=\"n\" value=\"\">"},
      {"<? gl.n \"%N0A\">|<? gl.n \"%NbA\">|<? gl.n \"%NrA\">|<? gl.n \"%NeP\">|<? gl.n \"%NsP\">",
       "0|false|0.000000|\"\"|\" \""},
      {"<? gl.n \"%NNA\">|<? gl.n \"%NnA\">|<? gl.n \"%NSA\">|<? gl.n \"%NST\">", "NULL|null|&nbsp;|<td>&nbsp</td>"},
      {"<? gl.n \"x=%NNA\">", "x=NULL"},
      {"[<? gl.e \"%DA\">]<? gl.e \"%DJ\">", "[]null"},
  };
  expectAll(cases);
  // An Error value aborts the page unless the format has the letter D, as the last table row
  // shows. The two numbers below do not fit in 32 bits and are refused as width and as precision
  // alike. Column 9 is the opening quote of the format.
  EXPECT_EQ(runPageText("<? gl.e \"%A\">"), error("Undefined Field or Variable Name", 9));
  EXPECT_EQ(runPageText("<? gl.i \"%99999999999A\">"), error("Field size out of bounds", 9));
  EXPECT_EQ(runPageText("<? gl.r \"%.99999999999A\">"), error("Field size out of bounds", 9));
}

// For a tuple the lead text becomes the separator between elements, so ", %A" gives "1, 2, 3".
// Without it the mode chooses: a tab for A, ";" for J, "&amp;" for U. The letter t puts the
// tuple's own name before each field name in mode U. In the cyclic case the separator is still
// printed before the inner tuple is left out.
TEST(Formats, TuplesAsLists) {
  const Case cases[] = {
      {"<? gl.list \", %A\">", "1, 2, 3"},
      {"<? gl.holes \", %A\">", "1, 3"}, // the Null field is skipped
      {"<? gl.holes \", %NNA\">", "1, NULL, 3"},
      {"<? gl.list \"%A\">|<? gl.list \"%tH\">|<? gl.list \"%J\">", "1\t2\t3|1 2 3|1;2;3"},
      {"<? gl.holes \"%Q\">", "\"1\",NULL,\"3\""},
      {"<? gl.rec \"%nU\">", "x=1&amp;y=v+w"},
      {"<? gl.rec \"%ntU\">", "rec.x=1&amp;rec.y=v+w"},
      {"<? gl.rec \"&%ntU\">", "rec.x=1&rec.y=v+w"},
      {"<? gl.rec \"%NVQ\">", "x,y,z"},
      {"<? gl.rec \"%nT\">",
       "<td>x</td><td align=\"right\">1</td>\n<td>y</td><td align=\"right\">v w</td>\n<td>z</td><td align=\"right\"></td>"},
      {"<? gl.rec \"%nF\">",
       "x=<input type=\"text\" name=\"x\" value=\"1\">\ny=<input type=\"text\" name=\"y\" value=\"v w\">\n"
       "z=<input type=\"text\" name=\"z\" value=\"\">"},
      // Nested tuples: lists of their own in mode U only.
      {"<? gl.nest \"%nU\">|<? gl.nest \"%nA\">", "a=1&amp;b.c=2&amp;b.d=3|a=1"},
      {"<? gl.nest \"%ntU\">", "nest.a=1&amp;nest.b.c=2&amp;nest.b.d=3"},
      // A tuple inside itself is listed once.
      {"<? gl.cyc \"%nU\">", "a=1&amp;"},
      // Mode H: the tuple table, framed with the name when it is printed.
      {"<? gl.list \"%H\">", "([0]=1, [1]=2, [2]=3)"},
      {"<? gl.list \"%nH\">", "<table><tr><td>list=</td><td>([0]=1, [1]=2, [2]=3)</td></tr></table>"},
  };
  expectAll(cases);
}

// Host variables: inside a database tag's collected text the value is
// appended to the run's host variables and "?" stands in its place.
TEST(Formats, HostVariablesWhileCollecting) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  UnitBuilder b(ctx);
  const auto hstv = static_cast<std::uint8_t>(FormatCode::Hstv);
  b.string("O'Hara");
  emitByteOp(ctx, b.u, Op::PRINT_FORMAT, hstv);
  b.text(",").integer(7).string("%Qh").op(Op::PRINT_FORMATTED);
  // A Boolean also takes a "?" in the text, but it arrives among the host variables as Null, which
  // the last check expects.
  b.text(",").constant(booleanValue(true));
  emitByteOp(ctx, b.u, Op::PRINT_FORMAT, hstv);
  b.op(Op::END);
  // The unit is run directly and not through runAsPage, so it must be installed and the frame
  // pointed at the page frame before run is called.
  installUnit(ctx, b.u);
  interpState(ctx).frame = &interpState(ctx).pageFrame;
  Value hostVars;
  Tuple *params = newTupleValue(ctx, hostVars);
  // Collecting alone is not enough for host variables: run must also receive a tuple to append
  // them to. Values keep their type and get no quoting, and their order matches the "?" marks.
  std::string sql = request.collect([&] { run(ctx, b.u, 0, hostVars); });
  EXPECT_EQ(sql, "?,?,?");
  // Stops the test on a wrong count, since the checks below index fields 0 to 2.
  ASSERT_EQ(params->count, 3);
  EXPECT_EQ(describe(params->fields[0].value), "String \"O'Hara\"");
  EXPECT_EQ(describe(params->fields[1].value), "Integer 7");
  EXPECT_EQ(describe(params->fields[2].value), "Null");
}

// The assign tag collects text but brings no tuple of host variables, so both spellings fail.
// Without any collecting, hstv simply prints the value quoted, as an earlier table shows.
TEST(Formats, HostVariableOutsideADatabaseTagFails) {
  EXPECT_EQ(runPageText("<assign s><? 1 hstv></assign>"),
            error("\"Qh\" or hstv format specification must be used inside a dbupdate", 12));
  EXPECT_EQ(runPageText("<assign s><? 1 \"%Qh\"></assign>"),
            error("\"Qh\" or hstv format specification must be used inside a dbupdate", 16));
}

TEST(Formats, ClosuresShowTheirEnvironment) {
  auto withClosure = [](RequestContext &ctx, Tuple *gl) {
    Value env = tupleOf(ctx, {{"k", integerValue(1)}});
    addField(ctx, gl, "c", closureValue(env.tuple, 0));
  };
  EXPECT_EQ(runPageText("<? gl.c>", withClosure),
            "<font color=\"red\">Closure[</font>(k=1)<font color=\"red\">]</font>");
  EXPECT_EQ(runPageText("<? gl.c \"%A\">", withClosure), "Closure[(k=1)Closure]");
  EXPECT_EQ(runPageText("<? gl.c \"%nA\">", withClosure),
            "<table><tr><td>c=</td><td>Closure[(k=1)]</td></tr></table>");
}

// The database subsystem installs the column reader; here a stand-in
// column "a<b" holding "x<y".
TEST(Formats, FieldPlaceholders) {
  auto page = [](bool inColumn) {
    RequestFixture request;
    RequestContext &ctx = request.context();
    UnitBuilder b(ctx);
    b.text("[").op(Op::FIELD_NAME).text("=").op(Op::FIELD_VALUE).text("]").op(Op::END);
    // A query's row with one column, its column section running.
    ResultColumn column{"a<b", SQL_VARCHAR, ValueType::String, nullptr, 0, nullptr, nullptr};
    Value row;
    newTupleValue(ctx, row);
    addField(ctx, row.tuple, "ab", textValue(ctx, "x<y"));
    ResultDescription query{1, &column, row.tuple};
    if (inColumn) {
      databaseState(ctx).columnQuery = &query;
      databaseState(ctx).currentColumn = 0;
    }
    return runAsPage(request, b.u);
  };
  EXPECT_EQ(page(false), "[=]");
  EXPECT_EQ(page(true), "[a&lt;b=x<y]");
}

// The text of a string is run as a page: "<b>" comes out unescaped and "<? 1+1>" gives 2. The
// Integer 5 prints nothing, which leaves the gap between the two bars.
TEST(Formats, ComputedTextRunsOnlyStrings) {
  EXPECT_EQ(runPageText("<? \"<b>\" korvex>|<? 5 dbhtml>|<? \"<? 1+1>\" dbhtml>"), "<b>||2");
}

TEST(Formats, OutputIntoAFileIsRaw) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  FILE *file = std::tmpfile();
  ASSERT_TRUE(file);
  UnitBuilder b(ctx);
  b.string("<b>").print().string("<i>");
  emitByteOp(ctx, b.u, Op::PRINT_FORMAT, static_cast<std::uint8_t>(FormatCode::Quoted));
  b.op(Op::END);
  installUnit(ctx, b.u);
  interpState(ctx).frame = &interpState(ctx).pageFrame;
  // The previous sink is put back before the file is closed, so the context is not left writing to
  // a closed stream.
  OutputSink saved = saveSink(ctx);
  useFileSink(ctx, file);
  run(ctx, b.u, 0, nullValue());
  restoreSink(ctx, saved);
  // Going from writing to reading on one stream requires a flush or a repositioning in between;
  // rewind does this and returns to the start. Reading one byte less than the buffer holds keeps a
  // terminating zero.
  std::rewind(file);
  char written[64] = {};
  std::size_t n = std::fread(written, 1, sizeof written - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(written, n), "<b>\"<i>\"");
}

} // namespace
