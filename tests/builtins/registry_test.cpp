// The built-in table: registration and its failures, the room the names
// have, the compile-time checks, the call convention on the evaluation
// stack, the shared type check and the secure-mode refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builtin_pages.h"
#include "builtins/arguments.h"
#include "builtins/registry.h"
#include "core/predefined_idents.h"
#include "server/ident_seed.h"

namespace {

// Stands in for a built-in that is listed but not registered. It ignores its arguments and answers
// null, so it is good for checking names and numbers, not results.
void placeholder(RequestContext &, int, StackSlot *args) { setResult(args, nullValue()); }

// Every built-in name the server knows, all families, in their groups.
const char *const kAllBuiltins[] = {
    // strings, conversions and tests, arrays, tuples and classes
    "asc", "chr", "len", "left", "right", "substring", "index", "indexcase", "contains", "containscase", "subst",
    "substall", "splitstring", "trim", "trimleft", "trimright", "tolower", "toupper", "decodeurl", "offstotabcol",
    "tabcoltooffs", "integer", "real", "isbool", "isinteger", "isreal", "isstring", "istuple", "isnull", "isdecl",
    "isempty", "htmlbool", "default", "random", "srandom", "array", "resize", "copy", "clone", "class", "setclass",
    "_classloaded", "ArAppend", "ArConcat", "ArSearch", "TuAppField", "TuInsField", "TuAssField", "TuDelField",
    "TuName", "findex", "fname", "TuAssign", "TuFieldSort", "TuSlice", "TuMerge", "TuProject",
    // dates and times
    "caltime", "localtime", "gmtime", "mktime", "strftime", "strptime", "difftime",
    // files, directories, the system
    "copyfile", "movefile", "deletefile", "mkdir", "stat", "utime", "directory", "readFileLines", "readini",
    "_readini", "writeini", "_writeini", "readodbcdrv", "_readodbcdrv", "readodbcdsn", "_readodbcdsn", "_shelltemp",
    "_serverdocroot", "flush", "http_content_type", "http_set_cookie", "http_location", "http_expires",
    "http_last_modified", "http_request_header", "http_empty_document", "http_header", "http_error_header",
    "_GetCallerPosition", "_GetCallerName", "_GetLastIdId", "_GetLastIdObject", "_includefilepreprocessed",
    // encodings, the catalog
    "crypt", "_dbtables", "_dbcolumns", "_dbprimarykey", "_dbforeignkey", "_sessionsetthis",
    // tickets and digests
    "_ticket_encode", "_ticket_decode", "_ticket_valid", "_ticket_close", "MD5",
    // sessions
    "_sessioniOpen", "sessioniOpen", "_sessioniRead", "sessioniRead", "_sessioniClose", "sessioniClose",
    "_sessioniAbort", "sessioniAbort", "_sessioniCreate", "sessioniCreate", "_sessioniDelete", "sessioniDelete",
    // the component editor
    "_CompEditSave", "_CompEditExtInclude", "_CompEditPerm",
    // added since, after all of them
    "random_token",
    "sqrt", "bit_and", "bit_or", "bit_xor", "bit_shl", "bit_shr",
    "json_encode", "json_decode", "u_length", "u_substring", "u_upper", "u_lower", "u_normalize", "u_valid",
    // regular expressions
    "re_match", "re_match_all", "re_replace", "re_split",
    // password hashes
    "password_hash", "password_verify",
    // tokens against cross-site requests
    "csrf_token", "csrf_valid",
    // outgoing HTTP
    "http_request",
};

TEST(Registry, EveryBuiltinNameFitsInOneByte) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  // A request interns the predefined names, then the built-ins, before
  // anything else: registered as they will be, with placeholders for the
  // families still to come.
  resetIdents(ctx);
  internPredefinedIdents(ctx);
  registerServerBuiltins(ctx);
  for (const char *name : kAllBuiltins)
    if (!findBuiltin(ctx, findIdent(ctx, name, std::strlen(name))))
      registerBuiltin(ctx, name, placeholder, 0, kNoUpperBound, "");
  int count = 0;
  for (const Builtin *b = ctx.builtins->head; b; b = b->next) ++count;
  EXPECT_EQ(count, static_cast<int>(std::size(kAllBuiltins)));
  for (const char *name : kAllBuiltins) {
    Ident id = findIdent(ctx, name, std::strlen(name));
    EXPECT_GT(id, idPredefinedEnd - 1) << name;
    EXPECT_LE(id, 255) << name;
    ASSERT_NE(findBuiltin(ctx, id), nullptr) << name;
    EXPECT_EQ(findBuiltin(ctx, id)->name, id) << name;
  }
}

TEST(Registry, RequestsRegisterTheSameNumbers) {
  RequestFixture first, second;
  // The loop runs while either list has entries, so lists of different lengths stop at the ASSERT
  // below instead of ending quietly at the shorter one.
  for (const Builtin *a = first.ctx->builtins->head, *b = second.ctx->builtins->head; a || b;
       a = a->next, b = b->next) {
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, b->name);
    EXPECT_STREQ(identText(first.context(), a->name), identText(second.context(), b->name));
  }
}

// Requests start from a kept copy of the names and built-ins: what one
// request adds stays in that request.
TEST(Registry, WhatARequestAddsStaysInIt) {
  {
    RequestFixture first;
    registerBuiltin(first.context(), "onlyhere", placeholder, 0, 0, "");
    internIdent(first.context(), "alsoonlyhere");
    // Shows that the registration took effect in the first request; otherwise the lookups in the
    // second would prove nothing.
    ASSERT_NE(findBuiltin(first.context(), findIdent(first.context(), "onlyhere", 8)), nullptr);
  }
  RequestFixture second;
  EXPECT_EQ(findIdent(second.context(), "onlyhere", 8), kNoIdent);
  EXPECT_EQ(findIdent(second.context(), "alsoonlyhere", 12), kNoIdent);
  // Interning the name gives it a number in this request but no handler. An entry left over under
  // that number would turn up in the lookup that follows.
  Ident next = internIdent(second.context(), "onlyhere");
  EXPECT_EQ(findBuiltin(second.context(), next), nullptr);
  EXPECT_EQ(identText(second.context(), next), std::string("onlyhere"));
}

// Runs a registration in a fresh request and returns the logged error if it aborts, or
// "registered" if it goes through. Exceptions other than RequestAborted pass on to the test.
std::string registrationOutcome(const std::function<void(RequestContext &)> &register_) {
  RequestFixture request;
  try {
    register_(request.context());
    return "registered";
  } catch (const RequestAborted &) {
    return loggedError(request.errorLog());
  }
}

TEST(Registry, RegistrationFailures) {
  // Names are compared without regard to case, so "LEN" collides with the existing "len"; the
  // message keeps the spelling that was passed in.
  EXPECT_EQ(registrationOutcome([](RequestContext &ctx) { registerBuiltin(ctx, "LEN", placeholder, 1, 1, ""); }),
            "Function registered twice: LEN");
  const BuiltinEntry twice[] = {{"once", placeholder, 0, 0, ""}, {"Once", placeholder, 0, 0, ""}, {"", nullptr, 0, 0, nullptr}};
  EXPECT_EQ(registrationOutcome([&](RequestContext &ctx) { registerGroup(ctx, twice); }),
            "Function registered twice: Once");

  Ident past = 0;
  EXPECT_EQ(registrationOutcome([&](RequestContext &ctx) {
              // A thousand fillers on top of the names already interned push the next number
              // beyond 1000. Interning still works there; it is registering a built-in under such
              // a number that fails.
              for (int i = 0; static_cast<std::size_t>(i) < 1000; ++i)
                internIdent(ctx, "filler" + std::to_string(i));
              // Stored before the call that aborts, so the number can still be checked after the
              // exception.
              past = internIdent(ctx, "late");
              registerBuiltin(ctx, "late", placeholder, 0, 0, "");
            }),
            "Too many builtin Functions: late");
  EXPECT_GT(past, 1000);

  RequestFixture request;
  // Numbers beyond the range for built-ins must give null, as must kNoIdent, which findIdent
  // returns for an unknown name.
  EXPECT_EQ(findBuiltin(request.context(), 1001), nullptr);
  EXPECT_EQ(findBuiltin(request.context(), 65535), nullptr);
  EXPECT_EQ(findBuiltin(request.context(), kNoIdent), nullptr);
}

// The "compile:" prefix marks pages refused before they run. Position 1:4 is the function name,
// just after the three characters "<? ". For default the limit lies between 25 arguments, which
// are accepted, and 26.
TEST(Registry, CompileTimeChecks) {
  const PageCase cases[] = {
      {"<? len(\"ab\", 1)>", "compile: 1:4 Too many parameters for function: len"},
      {"<? substring(\"ab\")>", "compile: 1:4 Too few parameters for function: substring"},
      {"<? len(s=\"ab\")>", "compile: 1:4 Keyword parameters not allowed for built in function: len"},
      {"<? random(1)>", "compile: 1:4 Too many parameters for function: random"},
      {"<? default(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25)>", "1"},
      {"<? default(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26)>",
       "compile: 1:4 Too many parameters for function: default"},
  };
  expectPages(cases);
}

// These calls pass the count check and fail while running, so text printed earlier stays in the
// output, as the "a" shows. The third argument of substring may be left out, but an explicit null
// is refused.
TEST(Registry, TypeChecksNameTheArgumentFromOne) {
  const PageCase cases[] = {
      {"<? asc(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"a<? substring(\"abc\", \"1\")>", "a|error: 1/5 Parameter 2 must be of type Integer."},
      {"<? substring(\"abc\", 1, null)>", "|error: 1/4 Parameter 3 must be of type Integer."},
      {"<? ArAppend(\"x\", 1)>", "|error: 1/4 Parameter 1 must be of type Tuple."},
  };
  expectPages(cases);
}

// A built-in that reports where its arguments lie on the stack.
struct Probe {
  // No real call yields -1, so a field still holding it means the handler did not run.
  int count = -1;
  int firstSlot = -1;
  int depthBefore = -1;
} probe;

// Takes its measurements before setResult writes over the first argument's slot.
void probeHandler(RequestContext &ctx, int count, StackSlot *args) {
  EvalStack &stack = evalStack(ctx);
  probe.count = count;
  probe.firstSlot = static_cast<int>(args - stack.slots);
  probe.depthBefore = stackDepth(stack);
  setResult(args, integerValue(42));
}

// With three arguments the 7 is in slot 1 and 0, 1, 2 are in slots 2 to 4. The result 42 goes into
// slot 2, and the two prints take 42, then 7, giving "427". With no arguments the result still
// gets slot 2.
TEST(Registry, ResultsReplaceTheArgumentsOnTheStack) {
  for (int arguments : {0, 1, 3}) {
    RequestFixture request;
    RequestContext &ctx = request.context();
    registerBuiltin(ctx, "probe", probeHandler, 0, 3, "");
    Ident probeName = findIdent(ctx, "probe", 5);
    UnitBuilder b(ctx);
    b.integer(7); // a value below the call stays
    for (int i = 0; i < arguments; ++i) b.integer(i);
    emitCallBuiltin(ctx, b.u, arguments, probeName, b.pos);
    b.print().print().op(Op::END);
    // Reset on each pass, so values from the previous call cannot satisfy the checks.
    probe = Probe{};
    EXPECT_EQ(runAsPage(request, b.u), "427") << arguments;
    EXPECT_EQ(probe.count, arguments);
    EXPECT_EQ(probe.firstSlot, 2); // slot 1 holds the 7
    EXPECT_EQ(probe.depthBefore, 2) << "the first argument's slot is the top";
  }
}

// Builds the code directly, past the compile-time count check, to show that the argument count is
// checked again when the call runs.
TEST(Registry, CallsTheCodeDoesNotAllowAreRefused) {
  auto run = [](int arguments, Ident number) {
    RequestFixture request;
    UnitBuilder b(request.context());
    // Strings are the type len takes, so only the number of arguments can be at fault.
    for (int i = 0; i < arguments; ++i) b.string("ab");
    emitCallBuiltin(request.context(), b.u, arguments, number, b.pos);
    b.op(Op::END);
    return runAsPage(request, b.u);
  };
  // The number looked up here is used in other requests, which works because every request numbers
  // the built-ins alike.
  RequestFixture names;
  Ident len = findIdent(names.context(), "len", 3);
  // Nothing is printed by the code, so empty output means the call was accepted.
  EXPECT_EQ(run(1, len), "");
  EXPECT_EQ(run(2, len), "|error: Invalid Token") << "more arguments than len takes";
  EXPECT_EQ(run(0, len), "|error: Invalid Token") << "fewer arguments than len takes";
  EXPECT_EQ(run(0, 1), "|error: Invalid Token") << "no built-in of that number";
}

void fileTouching(RequestContext &ctx, int, StackSlot *args) {
  // Comes before any other work: when it refuses, the page ends with the error and no result is
  // set.
  refuseInSecureMode(ctx);
  setResult(args, newStringResult(ctx, "touched"));
}

TEST(Registry, SecureModeRefusesWhatTouchesTheSystem) {
  // The null entry leaves the option unset, which must refuse just as "on" does; only an explicit
  // "off" lets the call through.
  const char *const settings[] = {"on", "off", nullptr};
  for (const char *secure : settings) {
    ParseFixture fixture;
    if (secure) setOptionFromText(fixture.config, Option::Secure, secure);
    registerBuiltin(fixture.context(), "touch", fileTouching, 0, 0, "");
    std::string expected = secure && std::string(secure) == "off"
                               ? "touched"
                               : "|error: 1/2 function not allowed in secure mode";
    EXPECT_EQ(runPageIn(fixture, "<? touch()>"), expected) << (secure ? secure : "unset");
  }
}

} // namespace
