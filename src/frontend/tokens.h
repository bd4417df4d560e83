// The tokens of the page language: the parser's terminals. Numbers are fixed
// (the parser's tables are built on them) and the names are printed in the
// parser's "expected tokens" and "token inserted" messages, so both are part
// of the interface. grep ORDER TOKEN if you change these.
#pragma once

#include <cstdint>

// X(enumerator, number, name as printed)
#define KORVEX_TOKENS(X)                                                                                               \
  X(TokEndOfFile, 0, "_EndOfFile")                                                                                     \
  X(TokIdent, 1, "Ident")                                                                                              \
  X(TokInteger, 2, "Integer")                                                                                          \
  X(TokReal, 3, "Real")                                                                                                \
  X(TokQuotedString, 4, "QuotedString")                                                                                \
  X(TokHTMLItem, 5, "HTMLItem")               /* an unquoted argument of an HTML-style tag */                          \
  X(TokHTMLText, 6, "HTMLText")               /* page text */                                                          \
  X(TokChars, 7, "TOKchars")                  /* never scanned */                                                      \
  X(TokDbquery, 8, "<dbquery")                                                                                         \
  X(TokDbupdate, 9, "<dbupdate")              /* also <dbstamp, <dbdatabase: the kind says which */                    \
  X(TokDbSection, 10, "dbSection")                                                                                     \
  X(TokDbfname, 11, "TOKdbfname")             /* <field> and <fname> */                                                \
  X(TokAssign, 12, "<assign")                                                                                          \
  X(TokUserTag, 13, "<UserTag")                                                                                        \
  X(TokUserEnvironment, 14, "<UserEnvironment")                                                                        \
  X(TokInpfield, 15, "TOKinpfield")           /* never scanned */                                                      \
  X(TokFilefield, 16, "TOKfilefield")         /* never scanned */                                                      \
  X(TokEndUserEnvironment, 17, "</UserEnvironment")                                                                    \
  X(TokEndOfTag, 18, ">")                     /* > or ; ending a tag */                                                \
  X(TokEndDb, 19, "</db")                                                                                              \
  X(TokInclude, 20, "<include")                                                                                        \
  X(TokEndInclude, 21, "</include")                                                                                    \
  X(TokShell, 22, "<shell")                                                                                            \
  X(TokEndShell, 23, "</shell")                                                                                        \
  X(TokMail, 24, "<mail")                                                                                              \
  X(TokAssignOp, 25, "=")                                                                                              \
  X(TokPlus, 26, "+")                                                                                                  \
  X(TokMinus, 27, "-")                                                                                                 \
  X(TokTimes, 28, "*")                                                                                                 \
  X(TokDivide, 29, "/")                                                                                                \
  X(TokModulo, 30, "%")                                                                                                \
  X(TokNull, 31, "null")                                                                                               \
  X(TokEmptytuple, 32, "emptytuple")                                                                                   \
  X(TokDefbodyValue, 33, "defbody")                                                                                    \
  X(TokThis, 34, "this")                                                                                               \
  X(TokParent, 35, "parent")                                                                                           \
  X(TokCreator, 36, "creator")                                                                                         \
  X(TokLeftBracket, 37, "[")                                                                                           \
  X(TokRightBracket, 38, "]")                                                                                          \
  X(TokDot, 39, ".")                                                                                                   \
  X(TokLeftParen, 40, "(")                                                                                             \
  X(TokComma, 41, ",")                                                                                                 \
  X(TokTrue, 42, "true")                                                                                               \
  X(TokFalse, 43, "false")                                                                                             \
  X(TokLess, 44, "<")                                                                                                  \
  X(TokGreater, 45, ">")                      /* greater than, spelled &gt; */                                        \
  X(TokLessEqual, 46, "<=")                                                                                            \
  X(TokGreaterEqual, 47, ">=")                                                                                         \
  X(TokEqual, 48, "==")                                                                                                \
  X(TokNotEqual, 49, "!=")                                                                                             \
  X(TokAnd, 50, "&&")                                                                                                  \
  X(TokOr, 51, "||")                                                                                                   \
  X(TokNot, 52, "!")                                                                                                   \
  X(TokRightParen, 53, ")")                                                                                            \
  X(TokEndMail, 54, "</mail")                                                                                          \
  X(TokEndAssign, 55, "</assign")                                                                                      \
  X(TokWritefile, 56, "<writefile")                                                                                    \
  X(TokEndWritefile, 57, "</writefile")                                                                                \
  X(TokLet, 58, "<let")                       /* also : inside a tag */                                                \
  X(TokKvx, 59, "<kvx")                                                                                                \
  X(TokTableMark, 60, "wytablemark")                                                                                   \
  X(TokTableEndMark, 61, "wytableendmark")                                                                             \
  X(TokWhile, 62, "<while")                                                                                            \
  X(TokEndWhile, 63, "</while")                                                                                        \
  X(TokFor, 64, "<for")                                                                                                \
  X(TokForsep, 65, "<forsep")                                                                                          \
  X(TokEndFor, 66, "</for")                                                                                            \
  X(TokForin, 67, "<forin")                                                                                            \
  X(TokEndForin, 68, "</forin")                                                                                        \
  X(TokIf, 69, "<if")                                                                                                  \
  X(TokElse, 70, "<else")                                                                                              \
  X(TokElsif, 71, "<elsif")                                                                                            \
  X(TokEndIf, 72, "</if")                                                                                              \
  X(TokOutput, 73, "<?")                                                                                               \
  X(TokDef, 74, "<def")                                                                                                \
  X(TokPower, 75, "**")                                                                                                \
  X(TokEllipsis, 76, "...")                                                                                            \
  X(TokAt, 77, "@")                                                                                                    \
  X(TokEndDef, 78, "</def")                                                                                            \
  X(TokDefenv, 79, "<defenv")                                                                                          \
  X(TokEndDefenv, 80, "</defenv")                                                                                      \
  X(TokDefclass, 81, "<defclass")                                                                                      \
  X(TokInherit, 82, "<Inherit")                                                                                        \
  X(TokEndDefclass, 83, "</defclass")                                                                                  \
  X(TokDefbody, 84, "<defbody")                                                                                        \
  X(TokEmptyElementEnd, 85, "/>")             /* /> ending the opening tag of an environment */                        \
  X(TokCallenv, 86, "<callenv")                                                                                        \
  X(TokEndCallenv, 87, "</callenv")                                                                                    \
  X(TokReturn, 88, "<return")                                                                                          \
  X(TokBreak, 89, "<break")                                                                                            \
  X(TokDefwysiwyg, 90, "<defwysiwyg")                                                                                  \
  X(TokDefpara, 91, "<defpara")                                                                                        \
  X(TokDefcontpara, 92, "<defcontpara")                                                                                \
  X(TokDefinpara, 93, "<definpara")                                                                                    \
  X(TokDeftranspara, 94, "<deftranspara")                                                                              \
  X(TokDefhtml, 95, "<defhtml")                                                                                        \
  X(TokDefautoclose, 96, "<defautoclose")                                                                              \
  X(TokDefnowysiwyg, 97, "<defnowysiwyg")                                                                              \
  X(TokDefremovecdata, 98, "<defremovecdata")                                                                          \
  X(TokReduceOnNegop, 99, "REDUCE_ON_NEGOP")  /* 99-103 only name precedence levels */                                 \
  X(TokReduceOnPar, 100, "REDUCE_ON_PAR")                                                                              \
  X(TokReduceOnAsterisk, 101, "REDUCE_ON_ASTERISK")                                                                    \
  X(TokNegop, 102, "NEGOP")                                                                                            \
  X(TokNotop, 103, "NOTOP")

// The type is unscoped, so enumerators convert to int without a cast, which lets the checks below
// compare them with a loop index and lets code such as TagDecision keep a token in an int. That
// int matters there: kNoTag is -1, and a std::uint8_t would turn it into 255. One byte holds
// numbers up to 255, so the list can grow well past 103 before the underlying type must change.
enum Token : std::uint8_t {
#define KORVEX_TOKEN_ENUM(name, number, text) name = number,
  // The list calls whatever macro it is handed once per entry, which is how the enum and the name
  // table below grow from the same rows and can't drift apart. An enum accepts two names with one
  // number, so a duplicate would compile here; the assertions after the table are what reject it.
  // The helper macro is undefined straight afterwards to keep it out of the including files, while
  // KORVEX_TOKENS stays available to them.
  KORVEX_TOKENS(KORVEX_TOKEN_ENUM)
#undef KORVEX_TOKEN_ENUM
};

// One more than the highest number, 103, and written by hand, so it has to be raised together with
// a new entry; the size assertion stops the build otherwise. It counts every row, including tokens
// that are never scanned and the precedence names 99 to 103. It is also the upper bound tokenName
// checks before it indexes the table.
constexpr int kTokenCount = 104;

// One row of the name table. The position of a row already implies its number, and tokenName
// relies on the position alone; the number is stored as well so that the compiler can compare the
// two.
struct TokenInfo {
  // Read by the compile-time order check below; lookups go by index and don't consult it.
  Token token;
  // Points at a string literal, so it lives as long as the program and must not be freed. Names
  // are not unique: TokEndOfTag (18) and TokGreater (45) both print as ">", so a printed name
  // can't be mapped back to one token.
  const char *name;
};

// The second expansion of the list keeps the first and third columns, so row 26 is {TokPlus, "+"}.
// Rows stand in list order, whatever their numbers say. The bound is left to the compiler on
// purpose of the size check: with [kTokenCount] a missing entry would be filled with a zeroed row
// whose name is null, and the size would still look right. A constexpr variable at this scope has
// internal linkage, so several source files can include the header without clashing definitions.
constexpr TokenInfo kTokenTable[] = {
#define KORVEX_TOKEN_INFO(name, number, text) {name, text},
    KORVEX_TOKENS(KORVEX_TOKEN_INFO)
#undef KORVEX_TOKEN_INFO
};
// Compares the number of rows with the hand-written count. Adding entry 104 without raising
// kTokenCount gives 105 == 104 and stops the build; removing the last entry gives 103 == 104. The
// check below depends on this equality, because its loop runs to kTokenCount and not to the real
// end of the table.
static_assert(sizeof kTokenTable / sizeof kTokenTable[0] == kTokenCount);
// The lambda is called on the spot by the "()" after its body and is evaluated by the compiler, so
// the check costs nothing at run time. It needs no capture because the table is a namespace-scope
// constant. Lambdas in constant expressions, like the assertion without a message above, require
// C++17.
static_assert([] {
  // Each row must hold the number equal to its index. If entries 26 and 27 traded places in the
  // list, row 26 would hold 27 and the result would be false. With the row count fixed, this also
  // catches gaps and duplicates: two entries numbered 50 can't both stand at index 50.
  for (int i = 0; i < kTokenCount; ++i)
    if (kTokenTable[i].token != i) return false;
  // Reached when no row was out of place. This is the guarantee that lets tokenName index the
  // table directly instead of searching it; without it, reordering the list would make parser
  // messages name the wrong token.
  return true;
}(), "token numbers run 0..103 without gaps, in table order");

// The printed name of a token; "?" for numbers outside the table.
constexpr const char *tokenName(int token) {
  // The parameter is an int, not a Token, so values that are no token can be passed and tested.
  // Both bounds are checked before the table is touched: 26 gives "+", 103 gives "NOTOP", while -1
  // (kNoTag) and 104 give "?". The result is never null and points to static storage, so it can go
  // straight into a message and needs no release.
  return token >= 0 && token < kTokenCount ? kTokenTable[token].name : "?";
}
