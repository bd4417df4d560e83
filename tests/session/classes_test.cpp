// class, setclass and _classloaded. The classes of a running page come
// from the run-time definition table; this test keeps a small one of its
// own, filled as the page's unit is installed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "builtins/builtin_pages.h"
#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "frontend/definitions.h"
#include "session/session_classes.h"

namespace {

std::map<Ident, const std::uint8_t *> installed;

void enterDefinition(RequestContext &, Ident name, CodeUnit &unit, std::uint32_t header) {
  installed[name] = unit.code + header;
}

CompiledTag runtimeDefinition(RequestContext &, Ident name) {
  auto found = installed.find(name);
  if (found == installed.end()) return {};
  NodeKind kind = isClassHeader(found->second[0]) ? TKclass : TKdef;
  return {found->second, kind, 0, TKnone};
}

// Runs a page with the table in place; `prepare` may add to the request.
std::string runWithClasses(const std::string &page,
                           const std::function<void(RequestContext &)> &prepare = [](RequestContext &) {}) {
  installed.clear();
  ParseFixture fixture;
  fixture.context().code->enterDefinition = enterDefinition;
  fixture.context().definitions->runtimeDefinition = runtimeDefinition;
  prepare(fixture.context());
  return runPageIn(fixture, page);
}

const char *const kClasses =
    "<defclass point><inherit></defclass><defclass outer><inherit><defclass inner><inherit></defclass></defclass>";

TEST(ClassBuiltins, NamesAndClasses) {
  const PageCase cases[] = {
      {"<let t = emptytuple><? class(t)>,<? setclass(t, \"point\") == t>,<? class(t)>,<? _classloaded(t)>",
       "Object,true,point,true"},
      {"<let t = emptytuple><let u = t><let r = setclass(t, \"POINT\")><? class(u)>", "point"},
      {"<let t = setclass(emptytuple, \"outer.inner\")><? class(t)>", "outer.inner"},
      {"<let t = setclass(setclass(emptytuple, \"point\"), \"Object\")><? class(t)>,<? _classloaded(t)>",
       "Object,true"},
      {"<let t = setclass(emptytuple, \"point\")><? class(TuSlice(t, 0))>,<? class(copy(t))>", "point,point"},
      {"<? _classloaded(emptytuple)>", "true"},
      {"<? setclass(emptytuple, \"nosuch\")>", "|error: 1/112 String must denote a class name: nosuch"},
      {"<? setclass(emptytuple, \"inner\")>", "|error: 1/112 String must denote a class name: inner"},
      {"<? setclass(emptytuple, \"\")>", "|error: 1/112 String must denote a class name:"},
      // The name is text in the message, which is HTML.
      {"<? setclass(emptytuple, \"<b>x\")>", "|error: 1/112 String must denote a class name: &lt;b&gt;x"},
      {"<? class(1)>", "|error: 1/112 Parameter 1 must be of type Tuple."},
      {"<? setclass(emptytuple, 1)>", "|error: 1/112 Parameter 2 must be of type String."},
      {"<? _classloaded(null)>", "|error: 1/112 Parameter 1 must be of type Tuple."},
  };
  for (const PageCase &c : cases) EXPECT_EQ(runWithClasses(kClasses + std::string(c.page)), c.expected) << c.page;
}

// An object read back from a session may carry a class this request does
// not define: it keeps the name, but the class is not loaded.
TEST(ClassBuiltins, ClassesOfOtherRequests) {
  auto withStranger = [](RequestContext &ctx) {
    Tuple *gl = ctx.interp->globalScope.tuple;
    Field *f = findOrAddField(ctx, gl, internIdent(ctx, "obj"));
    newTupleValue(ctx, f->value, 3, placeholderClass(ctx, internIdent(ctx, "gone")));
  };
  EXPECT_EQ(runWithClasses("<? class(gl.obj)>,<? _classloaded(gl.obj)>", withStranger), "gone,false");
  EXPECT_EQ(runWithClasses(std::string(kClasses) + "<? _classloaded(setclass(gl.obj, \"point\"))>", withStranger),
            "true");
}

} // namespace
