// The message list: storing, info texts, the expected-token wording, source
// marks, compiledClean and the printed form.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/idents.h"
#include "core/messages.h"
#include "support/request_fixture.h"

namespace {

class Messages : public ::testing::Test, public RequestFixture {
protected:
  std::string printed() {
    return collect([&] { printMessages(context()); });
  }
  std::string info(InfoClass cls, const void *item) { return formatInfo(context(), cls, item); }
  // The stored info of an "expected tokens" message with this list.
  std::string expected(const char *list, std::int32_t code = kExpectedTokens) {
    addMessageWithInfo(context(), code, MessageClass::Error, kNoPosition, InfoClass::Text, list);
    return ctx->errors->messageTail->info;
  }
  int stored() {
    int n = 0;
    for (Message *m = ctx->errors->messageHead; m; m = m->next) ++n;
    return n;
  }
};

Ident g_environment = kNoIdent;
Ident innermost(RequestContext &) { return g_environment; }

TEST_F(Messages, InfoTexts) {
  std::int32_t i32 = -5;
  std::int16_t i16 = 7;
  char c = 'x';
  Ident foo = internIdent(context(), "Foo");
  Ident none = kNoIdent;
  Ident unknown = 60000;
  EXPECT_EQ(info(InfoClass::Int32, &i32), ": -5");
  EXPECT_EQ(info(InfoClass::Int16, &i16), ": 7");
  EXPECT_EQ(info(InfoClass::Char, &c), ": x");
  EXPECT_EQ(info(InfoClass::Text, "abc"), ": abc");
  EXPECT_EQ(info(InfoClass::Ident, &foo), ": Foo");
  EXPECT_EQ(info(InfoClass::Ident, &none), "");
  EXPECT_EQ(info(InfoClass::Ident, &unknown), "");
  EXPECT_EQ(info(static_cast<InfoClass>(4), "abc"), "info class: 4");
  EXPECT_EQ(info(InfoClass::Text, nullptr), "");
  EXPECT_EQ(info(static_cast<InfoClass>(4), nullptr), "");
}

TEST_F(Messages, DirectoryListsBreakAtEveryRunOfSemicolons) {
  struct Case {
    const char *list, *text;
  } cases[] = {
      {"a;;b", "a\n\t\tb"},
      {"a;b;c", "a\n\t\tb\n\t\tc"},
      {";a;", "\n\t\ta\n\t\t"},
      {";;;", "\n\t\t"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(info(InfoClass::DirectoryList, c.list), c.text) << c.list;
}

TEST_F(Messages, ExpectedTokensAreShortenedToOneClosingTag) {
  struct Case {
    const char *list, *info;
  } cases[] = {
      {"</if </defenv", ": /defenv"},
      {"</defenv </if", ": /defenv"},
      {"</def </if", ": /def"},
      {"</while </if", ": /if"},
      {"</dbquery ident", ": /db"},
      {"<else> </mail", ": /mail"},
      {"<else> ident", ": else"},
      {"ident string number", ": ident string number"},
  };
  for (const Case &c : cases) EXPECT_EQ(expected(c.list), c.info) << c.list;
  EXPECT_EQ(expected("</if </while", kSyntaxError), ": </if </while"); // other codes are left alone
}

TEST_F(Messages, UserEnvironmentIsNamedAfterTheInnermostEnvironment) {
  Ident mytable = internIdent(context(), "mytable");
  ctx->errors->innermostEnvironment = innermost;
  g_environment = mytable;
  EXPECT_EQ(expected("</UserEnvironment ident"), ": /mytable");
  EXPECT_EQ(expected("</UserEnvironment", kTokenInserted), ": /mytable");
  EXPECT_EQ(expected("</UserEnvironment </if"), ": /if"); // the shortening comes first
  EXPECT_EQ(expected("</UserEnvironment", kSyntaxError), ": </UserEnvironment");

  g_environment = kNoIdent; // a language block, a table marker or nothing
  EXPECT_EQ(expected("</UserEnvironment ident"), ": </UserEnvironment ident");
  ctx->errors->innermostEnvironment = nullptr; // before tag recognition exists
  EXPECT_EQ(expected("</UserEnvironment ident"), ": </UserEnvironment ident");
}

TEST_F(Messages, PrintedForm) {
  std::uint16_t a = registerSource(context(), "/site/a.kvx", nullptr);
  std::uint16_t b = registerSource(context(), "/site/b.kvx", "b.kvx");
  std::int32_t width = 12;
  addMessage(context(), kSyntaxError, MessageClass::Error, {3, 5, a});
  addMessage(context(), kRestartPoint, MessageClass::Information, {4, 1, a});
  addMessageWithInfo(context(), kExpectedTokens, MessageClass::Error, {7, 2, b}, InfoClass::Text, "</if x");
  addTextMessageWithInfo(context(), "Undefined variable", MessageClass::Error, {0, 0, b}, InfoClass::Text, "<b>&");
  addMessageWithInfo(context(), 99, MessageClass::Repair, {9, 9, 0}, InfoClass::Int32, &width);
  addTextMessage(context(), "no position", MessageClass::Error, kNoPosition);
  EXPECT_EQ(printed(), "<pre>"
                       "In File /site/a.kvx: \n"
                       "at Line:3 Col:5 : syntax error\n"
                       "at Line:4 Col:1 : restart point\n"
                       "In File /site/b.kvx: \n"
                       "at Line:7 Col:2 : Syntax error, expected tokens: /if\n"
                       "Undefined variable: &lt;b&gt;&amp;\n"
                       "at Line:9 Col:9 :  error code: 99: 12\n"
                       "no position\n"
                       "</pre>\n");
}

TEST_F(Messages, PrintingEmptiesTheListAndRemembersTheLastFile) {
  std::uint16_t a = registerSource(context(), "/a.kvx", nullptr);
  addMessage(context(), kTokenInserted, MessageClass::Repair, {1, 1, a});
  EXPECT_EQ(printed(), "<pre>In File /a.kvx: \nat Line:1 Col:1 : token inserted\n</pre>\n");
  EXPECT_EQ(printed(), "<pre></pre>\n");
  addMessage(context(), kTokenInserted, MessageClass::Repair, {2, 1, a});
  EXPECT_EQ(printed(), "<pre>at Line:2 Col:1 : token inserted\n</pre>\n");
}

TEST_F(Messages, IllegalCharacterTextIsStoredAsItsCode) {
  char c = '\x01';
  addTextMessageWithInfo(context(), "illegal character", MessageClass::Error, {1, 2, 0}, InfoClass::Char, &c);
  Message *m = ctx->errors->messageTail;
  EXPECT_EQ(m->form, kCodedMessage);
  EXPECT_EQ(m->code, kIllegalCharacter);
  EXPECT_EQ(m->messageClass, static_cast<int>(MessageClass::Error));
  EXPECT_EQ(m->pos, (Position{1, 2, 0}));
}

TEST_F(Messages, SourceMarksAreKeptOnlyWhileMarkingAndLeaveCompiledCleanAlone) {
  setCompiledClean(context());
  addSourceMark(context(), MarkKind::TagStart, {1, 1, 1}, 0);
  EXPECT_EQ(stored(), 0);
  setSourceMarking(context(), true);
  addSourceMark(context(), MarkKind::TagStart, {1, 4, 1}, 1);
  addSourceMark(context(), MarkKind::CommentEnd, {2, 3, 1}, kLineCommentLength);
  addSourceMarkValues(context(), MarkKind::ModeSwitch, {3, 1, 1}, 0, 17, 18);
  addSourceMarkText(context(), MarkKind::IncludeName, {4, 10, 1}, 0, "lib.kvx");
  addSourceMark(context(), MarkKind::TagEnd, {5, 65530, 1}, 100);
  EXPECT_EQ(stored(), 5);
  EXPECT_TRUE(compiledClean(context()));

  Message *m = ctx->errors->messageHead;
  EXPECT_EQ(m->form, 4);
  EXPECT_EQ(m->pos.column, 5);
  m = m->next;
  EXPECT_EQ(m->pos.column, 3 + 2000);
  m = m->next;
  EXPECT_EQ(m->messageClass, 17);
  EXPECT_EQ(m->extra, 18);
  m = m->next;
  EXPECT_STREQ(m->info, "lib.kvx");
  m = m->next;
  EXPECT_EQ(m->pos.column, 65535); // columns stop at their largest value

  EXPECT_EQ(printed(), "<pre></pre>\n");
}

TEST_F(Messages, AnyStoredMessageClearsCompiledClean) {
  EXPECT_TRUE(compiledClean(context()));
  addMessage(context(), kRestartPoint, MessageClass::Information, kNoPosition);
  EXPECT_FALSE(compiledClean(context()));
  setCompiledClean(context());
  EXPECT_TRUE(compiledClean(context()));
  addTextMessage(context(), "x", MessageClass::Repair, kNoPosition);
  EXPECT_FALSE(compiledClean(context()));
}

TEST_F(Messages, FatalMessagesAreNotStoredButEndTheRequest) {
  std::uint16_t a = registerSource(context(), "/site/a.kvx", nullptr);
  const char *name = "x.kvx";
  EXPECT_THROW(addTextMessageWithInfo(context(), "Include files too deeply nested", MessageClass::Fatal, {2, 3, a},
                                      InfoClass::Text, name),
               RequestAborted);
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(compiledClean(context()));
  EXPECT_NE(errorLog().find("korvex request exited: Fatal error in /site/a.kvx 2/3 Include files too deeply "
                            "nested : x.kvx\n"),
            std::string::npos)
      << errorLog();
}

TEST_F(Messages, FatalCodedMessageWithoutASource) {
  EXPECT_THROW(addMessage(context(), kSyntaxError, MessageClass::Fatal, kNoPosition), RequestAborted);
  EXPECT_NE(errorLog().find("korvex request exited: Fatal error syntax error \n"), std::string::npos) << errorLog();
}

} // namespace
