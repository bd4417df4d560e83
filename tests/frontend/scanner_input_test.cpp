// The scanner's input: sources, the buffer that grows instead of splitting
// a token, positions and line counting, the end of the input, and the
// source marks for the source display.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "core/abort.h"
#include "frontend/input_source.h"
#include "support/scan_fixture.h"

namespace {

class ScannerInput : public ::testing::Test, public ScanFixture {
protected:
  // Each token as line:column:number.
  std::string positions(std::string_view page) {
    pageText = std::string(page);
    openTextSource(context(), pageText.data(), pageText.size());
    std::string out;
    for (;;) {
      int token = nextToken(context());
      const Position &pos = tokenAttribute(context()).pos;
      if (!out.empty()) out += ' ';
      out += std::to_string(pos.line) + ":" + std::to_string(pos.column) + ":" + std::to_string(token);
      if (token == TokEndOfFile) return out;
    }
  }
  // The tokens of a file page with their attributes kept for inspection.
  std::vector<TokenAttribute> attributes(const std::string &path, std::vector<int> &tokens) {
    EXPECT_TRUE(openPageSource(context(), path.c_str()));
    std::vector<TokenAttribute> out;
    for (int token = nextToken(context());; token = nextToken(context())) {
      tokens.push_back(token);
      out.push_back(tokenAttribute(context()));
      if (token == TokEndOfFile) return out;
    }
  }
  std::string marks() {
    std::string out;
    for (const Message *m = ctx->errors->messageHead; m; m = m->next) {
      if (m->form <= kTextMessageWithInfo) continue;
      if (!out.empty()) out += ' ';
      out += std::to_string(m->form) + "@" + std::to_string(m->pos.line) + ":" + std::to_string(m->pos.column);
      if (m->form == static_cast<int>(MarkKind::ModeSwitch))
        out += "(" + std::to_string(m->messageClass) + "," + std::to_string(m->extra) + ")";
      if (m->form == static_cast<int>(MarkKind::IncludeName)) out += std::string("(") + m->info + ")";
    }
    return out;
  }
};

TEST_F(ScannerInput, PositionsAndLineCounting) {
  // A tag's keyword stands at its name; text given back at its <.
  EXPECT_EQ(positions("ab\n\tcd <? x\n  y>\n<\n\nif \"s\n\"/*\n*/z> <b"),
            "1:1:6 2:1:6 2:2:6 2:6:73 2:8:1 3:3:1 3:4:18 3:5:6 6:1:69 6:4:4 8:3:1 8:4:18 8:5:6 8:6:6 8:8:0");
}

TEST_F(ScannerInput, TokensLongerThanTheBufferStayWhole) {
  // The string starts just before the end of the first block and runs
  // across several; the text after it keeps its line and column.
  std::string page = std::string(kScanBufferSize - 8, 't') + "<? \"" + std::string(40000, 's') + "\">\nend";
  std::vector<int> tokens;
  std::vector<TokenAttribute> attr = attributes(write("long.kvx", page), tokens);
  ASSERT_EQ(tokens.size(), 7u);
  EXPECT_EQ(tokens[2], TokQuotedString);
  EXPECT_EQ(attr[2].textLength, 40000u);
  EXPECT_EQ(std::string(attr[2].text, attr[2].textLength), std::string(40000, 's'));
  EXPECT_EQ(attr[2].length, 32767); // the lexeme's length saturates
  EXPECT_EQ(attr[0].textNode->length, kScanBufferSize - 8);
  EXPECT_EQ(attr[5].pos, (Position{2, 1, 1}));
  EXPECT_EQ(std::string(attr[5].textNode->text), "end");
}

TEST_F(ScannerInput, PageTextRunsEndAt32767Bytes) {
  std::vector<int> tokens;
  std::vector<TokenAttribute> attr = attributes(write("text.kvx", std::string(70000, 'x') + "\n"), tokens);
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(attr[0].textNode->length, 32767u);
  EXPECT_EQ(attr[1].textNode->length, 32767u);
  EXPECT_EQ(attr[2].textNode->length, 70001u - 2 * 32767);
  EXPECT_EQ(attr[2].pos.column, 65535); // columns beyond 16 bits stay at the largest
}

TEST_F(ScannerInput, ByteValuesOfTheSentinelAndNulAreText) {
  // A DEL byte right where the first block ends, and NUL bytes.
  std::string page = std::string(kScanBufferSize - 1, 'x') + "\x7f" + "y" + std::string("\0z\x7f", 3);
  std::vector<int> tokens;
  std::vector<TokenAttribute> attr = attributes(write("bytes.kvx", page), tokens);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(std::string(attr[0].textNode->text, attr[0].textNode->length), page);
}

TEST_F(ScannerInput, EndOfInput) {
  struct {
    const char *page, *tokens, *messages;
  } cases[] = {
      {"x<", "6:HTMLText(\"x\") 0:_EndOfFile", "1:3 unexpected end of file"},
      {"<? x", "73:<? 1:Ident(x) 0:_EndOfFile", "1:5 unexpected end of file"},
      {"<? \"abc", "73:<? 0:_EndOfFile", "1:8 unexpected end of file"},
      {"<? \"abc\\", "73:<? 0:_EndOfFile", "1:9 unexpected end of file"},
      {"a/* c\n", "6:HTMLText(\"a\") 0:_EndOfFile", "2:1 unexpected end of file"},
      {"<kvx x=1;", "59:<kvx 1:Ident(x) 25:= 2:Integer(1) 18:> 0:_EndOfFile", "1:10 unexpected end of file"},
      {"<dbquery", "0:_EndOfFile", "1:9 unexpected end of file"},
      {"<table class=\"korvex-1\"><tr x", "60:wytablemark 59:<kvx 0:_EndOfFile", "1:30 unexpected end of file"},
  };
  for (const auto &c : cases) {
    ScanFixture f;
    EXPECT_EQ(f.scan(c.page), c.tokens) << c.page;
    EXPECT_EQ(f.messages(), c.messages) << c.page;
    // And again on every later call.
    EXPECT_EQ(nextToken(f.context()), TokEndOfFile);
    EXPECT_EQ(f.messages(), c.messages) << c.page;
  }
}

TEST_F(ScannerInput, SourceMarks) {
  setSourceMarking(context(), true);
  write("inc.kvx", "i");
  EXPECT_EQ(scanFile("page.kvx", "<? \"s\" /* c */>\n<b><% x %><if a // c\n><include inc.kvx><server>"),
            "73:<? 4:QuotedString(\"s\") 18:> 6:HTMLText(\"\\n\") 6:HTMLText(\"<b\") 6:HTMLText(\">\") "
            "6:HTMLText(\" x \") 69:<if 1:Ident(a) 18:> 6:HTMLText(\"i\") 0:_EndOfFile");
  // 4 tag start (at < and at the name), 5 tag end, 7/8 comments (a line
  // comment ends 2000 columns on), 9/10 quotes, 11 markers, 6 include names.
  EXPECT_EQ(marks(), "4@1:1 4@1:2 9@1:4 10@1:6 7@1:8 8@1:15 5@1:15 11@2:4(0,2) 11@2:9(0,2) 4@2:11 4@2:12 7@2:17 "
                     "8@2:2017 5@3:1 4@3:2 4@3:3 6@3:11(inc.kvx) 11@3:19(0,8)");
}

TEST_F(ScannerInput, MarkersRecordTheirLineEndsAndOtherBytes) {
  setSourceMarking(context(), true);
  EXPECT_EQ(scan("x</server>\r\n\ny<!--korvex--></script>\nz"),
            "6:HTMLText(\"x\") 6:HTMLText(\"y\") 6:HTMLText(\"z\") 0:_EndOfFile");
  EXPECT_EQ(marks(), "11@1:2(2,9) 11@3:2(1,22)");
}

TEST(InputSources, StringsAreReadInPieces) {
  RequestFixture f;
  RequestContext &ctx = f.context();
  openStringSource(ctx, "abcdefg", 7, 0);
  char buffer[4];
  EXPECT_EQ(readInput(ctx, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(readInput(ctx, buffer, 4), 3u);
  EXPECT_EQ(std::string(buffer, 3), "efg");
  EXPECT_EQ(readInput(ctx, buffer, 4), 0u);
  closeSource(ctx);
  EXPECT_EQ(readInput(ctx, buffer, 4), 0u);
}

TEST(InputSources, FifteenAtMostAndFilesCloseWithTheRequest) {
  ScanFixture f;
  std::string path = f.write("x.kvx", "x");
  std::vector<int> fds;
  for (int i = 0; i < kMaxInputSources; ++i) {
    ASSERT_TRUE(openFileSource(f.context(), path.c_str(), 1));
    fds.push_back(f.ctx->inputs->stack[i].fd);
  }
  EXPECT_FALSE(roomForSource(f.context()));
  EXPECT_THROW(openStringSource(f.context(), "y", 1, 0), RequestAborted);
  EXPECT_NE(f.errorLog().find("Include files too deeply nested"), std::string::npos);
  f.ctx.reset();
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

} // namespace
