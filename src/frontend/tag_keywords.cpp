#include "frontend/tag_keywords.h"

#include <array>

namespace {

using M = ScanMode;
using B = BlockOp;
using A = KeywordAction;

// Push and Pop rows come in pairs (if, while, for, forin, assign and their closing words); elsif,
// else and forsep have None because they stay inside the block already open. Several words may
// share a token: dbupdate, dbstamp and dbdatabase all give TokDbupdate and differ in their kind,
// while the four closing db words all give TokEndDb. The row order doesn't matter to the lookup as
// long as no word appears twice.
constexpr TagKeyword kKeywords[] = {
    {"if", TokIf, M::EXPR, B::Push, A::Plain, TKnone, {}},
    {"elsif", TokElsif, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"else", TokElse, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"/if", TokEndIf, M::STATEMENT, B::Pop, A::Plain, TKnone, {}},
    {"while", TokWhile, M::EXPR, B::Push, A::Plain, TKnone, {}},
    {"/while", TokEndWhile, M::STATEMENT, B::Pop, A::Plain, TKnone, {}},
    {"for", TokFor, M::EXPR, B::Push, A::Plain, TKnone, {}},
    {"forsep", TokForsep, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"/for", TokEndFor, M::STATEMENT, B::Pop, A::Plain, TKnone, {}},
    {"forin", TokForin, M::EXPR, B::Push, A::Plain, TKnone, {}},
    {"/forin", TokEndForin, M::STATEMENT, B::Pop, A::Plain, TKnone, {}},
    {"assign", TokAssign, M::EXPR, B::Push, A::Plain, TKnone, {}},
    {"/assign", TokEndAssign, M::STATEMENT, B::Pop, A::Plain, TKnone, {}},
    {"let", TokLet, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"kvx", TokKvx, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"?", TokOutput, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"def", TokDef, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/def", TokEndDef, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"defenv", TokDefenv, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/defenv", TokEndDefenv, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"defclass", TokDefclass, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/defclass", TokEndDefclass, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"inherit", TokInherit, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defbody", TokDefbody, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"callenv", TokCallenv, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/callenv", TokEndCallenv, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"return", TokReturn, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"break", TokBreak, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"defwysiwyg", TokDefwysiwyg, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defnowysiwyg", TokDefnowysiwyg, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defpara", TokDefpara, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defcontpara", TokDefcontpara, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"definpara", TokDefinpara, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"deftranspara", TokDeftranspara, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defhtml", TokDefhtml, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defautoclose", TokDefautoclose, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"defremovecdata", TokDefremovecdata, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"writefile", TokWritefile, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/writefile", TokEndWritefile, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"shell", TokShell, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/shell", TokEndShell, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"mail", TokMail, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"/mail", TokEndMail, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"include", TokInclude, M::EXPR, B::None, A::Include, TKnone, {}},
    {"/include", TokEndInclude, M::EXPR, B::None, A::Plain, TKnone, {}},
    {"includeonce", TokEndOfFile, M::STATEMENT, B::None, A::IncludeOnce, TKnone, {}},
    {"dbquery", TokDbquery, M::DBQUERYNAME, B::None, A::Dbquery, TKnone, {}},
    {"db", TokDbSection, M::DBSECTION, B::None, A::Db, TKnone, {}},
    {"dbupdate", TokDbupdate, M::EXPR, B::None, A::Dbupdate, TKupdate, {}},
    {"dbstamp", TokDbupdate, M::EXPR, B::None, A::Dbupdate, TKstamp, {}},
    {"dbdatabase", TokDbupdate, M::EXPR, B::None, A::Dbupdate, TKdatabase, {}},
    {"dbhead", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKhead, "head"},
    {"dbbody", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKbody, "body"},
    {"dbrow", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKrowbegin, "row"},
    {"dbrowend", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKrowend, "rowend"},
    {"dbcolumn", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKcolumn, "column"},
    {"dbfoot", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKfoot, "foot"},
    {"dbempty", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKempty, "empty"},
    {"dbsep", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKsep, "sep"},
    {"dbtop", TokDbSection, M::STATEMENT, B::None, A::DbSection, TKtop, "top"},
    {"/db", TokEndDb, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"/dbquery", TokEndDb, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"/dbupdate", TokEndDb, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"/dbdatabase", TokEndDb, M::STATEMENT, B::None, A::Plain, TKnone, {}},
    {"field", TokDbfname, M::TEXT, B::None, A::Dbfname, TKfield, {}},
    {"fname", TokDbfname, M::TEXT, B::None, A::Dbfname, TKfname, {}},
};
constexpr int kKeywordCount = sizeof kKeywords / sizeof kKeywords[0];

// Open addressing over length, first and last byte; built at compile time.
constexpr unsigned kSlots = 256;

// The word must not be empty, as front and back need a byte. For "if" the sum is 2*37 + 105*7 +
// 102*13 = 2135, which gives slot 87. Words alike in length, first and last byte collide:
// "defbody" and "dbquery" both start at 228, and the later row moves on to the next free slot.
constexpr unsigned slotOf(std::string_view word) {
  auto first = static_cast<unsigned char>(word.front());
  auto last = static_cast<unsigned char>(word.back());
  return (word.size() * 37u + first * 7u + last * 13u) % kSlots;
}

constexpr std::array<signed char, kSlots> kSlotTable = [] {
  std::array<signed char, kSlots> slots{};
  // Zero is a valid index, that of "if", so empty slots need a negative mark.
  for (auto &slot : slots) slot = -1;
  for (int i = 0; i < kKeywordCount; ++i) {
    unsigned slot = slotOf(kKeywords[i].word);
    while (slots[slot] >= 0) slot = (slot + 1) % kSlots;
    // The index must stay below 128 to fit a signed char; a larger one would turn negative and
    // make the slot look empty. The 66 rows fit, and they leave enough free slots to end every
    // search.
    slots[slot] = static_cast<signed char>(i);
  }
  return slots;
}();

} // namespace

const TagKeyword *findTagKeyword(std::string_view word) {
  // The empty word must be turned away before slotOf reads its ends. 14 is the length of the
  // longest keyword, "defremovecdata"; a longer new keyword would not be found until this limit is
  // raised.
  if (word.empty() || word.size() > 14) return nullptr;
  for (unsigned slot = slotOf(word);; slot = (slot + 1) % kSlots) {
    int index = kSlotTable[slot];
    // Insertion stepped over occupied slots in the same order, so the first empty slot proves that
    // the word is absent.
    if (index < 0) return nullptr;
    // The whole word is compared, because the slot depends on just its length and two of its
    // bytes.
    if (kKeywords[index].word == word) return &kKeywords[index];
  }
}

std::span<const TagKeyword> tagKeywords() { return kKeywords; }

// "row" and "rowbegin" mean the same section, and stamp and database start a statement instead of
// a section, just as the one-word forms dbstamp and dbdatabase do in kKeywords. The extern
// declaration in the header gives this const array external linkage.
const DbSectionWord kDbSectionWords[] = {
    {"head", TokDbSection, TKhead},       {"body", TokDbSection, TKbody},     {"row", TokDbSection, TKrowbegin},
    {"rowbegin", TokDbSection, TKrowbegin}, {"rowend", TokDbSection, TKrowend}, {"column", TokDbSection, TKcolumn},
    {"foot", TokDbSection, TKfoot},       {"empty", TokDbSection, TKempty},   {"sep", TokDbSection, TKsep},
    {"top", TokDbSection, TKtop},         {"stamp", TokDbupdate, TKstamp},    {"database", TokDbupdate, TKdatabase},
};
// Exported because the header declares the array without a size, so other files can't compute the
// count with sizeof.
const int kDbSectionWordCount = sizeof kDbSectionWords / sizeof kDbSectionWords[0];
