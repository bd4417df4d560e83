// Arrays and whole tuples through compiled pages: array, resize, the Ar
// functions, TuAssign, TuMerge, TuProject, TuSlice, TuFieldSort. SHOW(t)
// in a page prints the tuple's fields as [name=value].
#include <gtest/gtest.h>

#include <string>

#include "builtin_pages.h"

namespace {

// Expands each SHOW(t) into page code before running the page, because the pages themselves have
// no such function. SHOW(a) becomes a forin over a with index k1, which prints fname(a[k1]), an
// equals sign and a[k1] in square brackets. Each expansion takes a new index name, k1, k2 and so
// on, so two loops in one page do not share a variable.
std::string runWithShow(std::string page) {
  int loops = 0;
  // The search starts from the front again after each replacement. It ends because the inserted
  // text contains no SHOW( itself.
  for (std::size_t at; (at = page.find("SHOW(")) != std::string::npos;) {
    std::size_t end = page.find(')', at);
    // The 5 skips the characters of SHOW( and the name runs to the first closing parenthesis, so t
    // must be a plain expression without parentheses. For SHOW(a) at offset 0 the parenthesis is
    // at 6 and the name has 6 - 0 - 5 = 1 character.
    std::string t = page.substr(at + 5, end - at - 5), k = "k" + std::to_string(++loops);
    page.replace(at, end + 1 - at, "<forin " + k + ", " + t + ">[<? fname(" + t + "[" + k + "])>=<? " + t + "[" + k +
                                       "]>]</forin>");
  }
  return runPage(page);
}

// Callers build some pages as temporary strings and pass their c_str(). Those temporaries live
// until the full call expression ends, so the pointers hold during the loop. A failure prints the
// page as written, with SHOW unexpanded.
void expectShown(std::initializer_list<PageCase> cases) {
  for (const PageCase &c : cases) EXPECT_EQ(runWithShow(c.page), c.expected) << c.page;
}

// The length -1 counts as 0, while -5 is refused, and an explicit second argument of 0 is refused
// too. New elements are null and print as nothing. Shrinking below zero with resize gives an empty
// tuple, and resizing b also changes a, since both name the same tuple.
TEST(TupleBuiltins, ArrayAndResize) {
  const PageCase cases[] = {
      {"<let a = array(3)><? len(a)>:[<? a[0]>][<? a[2]>]<? isnull(a[1])>", "3:[][]true"},
      {"<? len(array(0))>,<? len(array(-1))>,<? len(array(-1, 10))>,<? len(array(0, 1))>", "0,0,0,0"},
      {"<? array(-5)>", "|error: 1/4 Array size out of range"},
      {"<? array(0, 0)>", "|error: 1/4 Array size out of range"},
      {"<? array(\"3\")>", "|error: 1/4 Parameter 1 must be of type Integer."},
      {"<? array(3, null)>", "|error: 1/4 Parameter 2 must be of type Integer."},
      {"<let a = array(1)><let a[0] = \"x\"><? resize(a, 3)><? len(a)>:<? a[0]>:<? isnull(a[2])>", "3:x:true"},
      {"<let a = array(4)><? resize(a, 1)><? len(a)>,<? resize(a, -3)><? len(a)>", "1,0"},
      {"<let a = array(1)><? resize(a, 100, 2)><? len(a)>:<? isnull(a[99])>", "100:true"},
      {"<let a = array(1)><let b = a><? resize(b, 2)><? len(a)>", "2"},
      {"<? resize(1, 2)>", "|error: 1/4 First argument of resize must be a Tuple"},
      {"<? resize(array(1), \"2\")>", "|error: 1/4 Second argument of resize must be an Integer"},
      {"<? resize(array(1), 2, \"x\")>", "|error: 1/4 Third argument of resize must be an Integer"},
  };
  expectPages(cases);
}

// Too big for the memory limit: the request ends, nothing crashes.
TEST(TupleBuiltins, HugeArraysMeetTheMemoryLimit) {
  // The fixture is made here instead of inside the helper because its error log is read after the
  // page has ended. Two billion still fits a 32-bit integer, so the request gets past the range
  // check and fails on memory.
  ParseFixture fixture;
  std::string out = runPageIn(fixture, "<? array(2000000000)>");
  EXPECT_NE(out.find("korvex program exceeded memory limit"), std::string::npos) << out;
  // The page output and the error log carry different texts for the same event, so both are
  // checked.
  EXPECT_NE(fixture.errorLog().find("Memory limit exeeded"), std::string::npos);
}

// ArAppend and ArConcat change their first argument and return that same tuple. ArConcat(a, a, a)
// on two elements gives six, not eight, so an argument's length must not be read again after
// earlier copies were added. An empty tuple adds nothing, but null adds one element. ArSearch
// compares types as well: 1 is found neither as 1.0 nor as the string 1. A negative start searches
// from index 0.
TEST(TupleBuiltins, AppendConcatAndSearch) {
  expectShown({
      {"<let a = ArAppend(array(0), 1, \"x\", 2.5)>SHOW(a)", "[=1][=x][=2.500000]"},
      {"<let a = array(0)><let b = ArAppend(a, 1)><? a == b>,<? len(a)>", "true,1"},
      {"<let a = array(0)><for i = 0, i < 5000, i = i + 1><let a = ArAppend(a, i)></for><? len(a)>:<? a[4999]>",
       "5000:4999"},
      // a stored string is copied in, a tuple shared
      {"<let s = \"v\"><let t = emptytuple><let a = ArAppend(array(0), s, t)><let t.x = 1><let s = \"w\">"
       "<? a[0]>,<? a[1].x>",
       "v,1"},
      {"<let b = emptytuple><let b.x = 1><let b.y = 2><let a = ArConcat(array(0), b, \"s\", b)>SHOW(a)",
       "[=1][=2][=s][=1][=2]"},
      {"<let a = ArAppend(array(0), 1, 2)><let a = ArConcat(a, a, a)>SHOW(a)", "[=1][=2][=1][=2][=1][=2]"},
      {"<let a = ArConcat(array(0), emptytuple, null)><? len(a)>", "1"},
      {"<let a = ArAppend(array(0), 1, \"x\", 2.5, null, true)>"
       "<? ArSearch(a, \"x\")>,<? ArSearch(a, 2.5)>,<? ArSearch(a, null)>,<? ArSearch(a, true)>,<? ArSearch(a, 1)>",
       "1,2,3,4,0"},
      {"<let a = ArAppend(array(0), 1, \"x\")>[<? ArSearch(a, \"y\")>][<? ArSearch(a, 1, 1)>][<? ArSearch(a, \"1\")>]"
       "[<? ArSearch(a, 1.0)>]<? ArSearch(a, 1, -3)>",
       "[][][][]0"},
      // tuples are found by identity, not by content
      {"<let t = emptytuple><let u = emptytuple><let a = ArAppend(array(0), t)><? ArSearch(a, t)>,[<? ArSearch(a, u)>]",
       "0,[]"},
      {"<? ArAppend(1, 2)>", "|error: 1/4 Parameter 1 must be of type Tuple."},
      {"<? ArConcat(null, 2)>", "|error: 1/4 Parameter 1 must be of type Tuple."},
      {"<? ArSearch(array(1), 1, \"0\")>", "|error: 1/4 Parameter 3 must be of type Integer."},
  });
}

TEST(TupleBuiltins, AssignMergeProject) {
  // The shared input is t with a=1, b=2 and s with b=5, c=6, so b is the one common name. TuAssign
  // overwrites b and adds c, TuMerge adds just c, and TuProject overwrites just b. All three
  // change t itself, and a null second argument leaves it as it was.
  const std::string ts = "<let t = emptytuple><let t.a = 1><let t.b = 2><let s = emptytuple><let s.b = 5><let s.c = 6>";
  expectShown({
      {(ts + "<let r = TuAssign(t, s)>SHOW(t),<? r == t>").c_str(), "[a=1][b=5][c=6],true"},
      {(ts + "<let r = TuMerge(t, s)>SHOW(t)").c_str(), "[a=1][b=2][c=6]"},
      {(ts + "<let r = TuProject(t, s)>SHOW(t)").c_str(), "[a=1][b=5]"},
      {(ts + "<let r = TuAssign(t, null)><let r = TuMerge(t, null)><let r = TuProject(t, null)>SHOW(t)").c_str(),
       "[a=1][b=2]"},
      // unnamed fields: TuAssign appends them, TuMerge counts them as one name
      {"<let t = ArAppend(array(0), 1)><let s = ArAppend(array(0), 5, 6)><let r = TuAssign(t, s)>SHOW(t)",
       "[=1][=5][=6]"},
      {"<let t = ArAppend(array(0), 1)><let s = ArAppend(array(0), 5, 6)><let r = TuMerge(t, s)>SHOW(t)", "[=1]"},
      {"<let t = emptytuple><let s = ArAppend(array(0), 5, 6)><let r = TuMerge(t, s)>SHOW(t)", "[=5]"},
      {"<let t = ArAppend(array(0), 1, 2)><let s = ArAppend(array(0), 7)><let r = TuProject(t, s)>SHOW(t)",
       "[=7][=7]"},
      // values are copies
      {"<let t = emptytuple><let s = emptytuple><let s.n = emptytuple><let s.n.v = 1><let r = TuAssign(t, s)>"
       "<let s.n.v = 2><? t.n.v>",
       "1"},
      {"<let t = emptytuple><let t.a = 1><let r = TuAssign(t, t)><let r = TuMerge(t, t)><let r = TuProject(t, t)>"
       "SHOW(t)",
       "[a=1]"},
      {"<let t = ArAppend(array(0), 1)><let r = TuAssign(t, t)>SHOW(t)", "[=1][=1]"},
      {"<? TuAssign(1, null)>", "|error: 1/4 Parameter 1 must be of type Tuple."},
      {"<? TuMerge(emptytuple, 1)>", "|error: 1/4 Parameter 2 must be of type Tuple."},
  });
}

TEST(TupleBuiltins, SliceAndSort) {
  // Each field's value equals its index, so a slice shows which positions it took. The end is
  // exclusive: 1 to 3 gives b and c. A negative start counts as 0, an end of 99 stops at the last
  // field, and a start of 4 with end 2 gives an empty tuple.
  const std::string t = "<let t = emptytuple><let t.a = 0><let t.b = 1><let t.c = 2><let t.d = 3><let t.e = 4>";
  expectShown({
      {(t + "<let s = TuSlice(t, 1, 3)>SHOW(s)").c_str(), "[b=1][c=2]"},
      {(t + "<? len(TuSlice(t, -2))>,<? len(TuSlice(t, 4, 2))>,<? len(TuSlice(t, 1, 99))>,<? len(TuSlice(t, 9))>")
           .c_str(),
       "5,0,4,0"},
      {(t + "<let s = TuSlice(t, 0, 1)><let s.a = 9><? t.a>").c_str(), "0"},
      {"<? TuSlice(emptytuple, \"1\")>", "|error: 1/4 Parameter 2 must be of type Integer."},
      {"<let t = emptytuple><let t.b = 1><let t.A = 2><let t.c = 3><let t = ArAppend(t, 4)><let t.a_ = 5>"
       "<let r = TuFieldSort(t)>SHOW(t),<? r == t>",
       "[=4][A=2][a_=5][b=1][c=3],true"},
      // equal names keep their order
      {"<let t = ArAppend(array(0), 1, 2, 3)><let t.z = 0><let r = TuFieldSort(t)>SHOW(t)", "[=1][=2][=3][z=0]"},
      {"<? TuFieldSort(1)>", "|error: 1/4 Parameter 1 must be of type Tuple."},
  });
}

} // namespace
