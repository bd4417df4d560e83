// Pages that call built-ins, compiled and run in a request of their own:
// what the client receives, "compile: <messages>" when the page does not
// compile cleanly ("compile: fatal <message>" for an error that ends the
// compilation), or the output followed by "|error: <line>/<column>
// <message>" when a fatal error ended the run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codegen/generator.h"
#include "interp/run_fixture.h"
#include "support/parse_fixture.h"

struct PageCase {
  const char *page;
  const char *expected;
};

// The error part without the name of the page's pseudo file.
inline std::string withoutPageName(std::string out) {
  const std::string name = "in ** DYNAMIC TEXT ** ";
  std::size_t at = out.find("|error: ");
  if (at != std::string::npos && out.compare(at + 8, name.size(), name) == 0) out.erase(at + 8, name.size());
  return out;
}

// Compiles and runs a page in `fixture`, which a test may have prepared
// (configuration, hooks).
inline std::string runPageIn(ParseFixture &fixture, std::string_view page) {
  fixture.parse(page);
  std::string messages = fixture.messages();
  if (!messages.empty()) return "compile: " + messages;
  CodeUnit *unit = nullptr;
  try {
    unit = compileUnit(fixture.context(), fixture.tree, false);
  } catch (const RequestAborted &) {
    return "compile: fatal " + withoutPageName("|error: " + loggedError(fixture.errorLog())).substr(8);
  }
  return withoutPageName(runAsPage(fixture, *unit));
}

inline std::string runPage(std::string_view page) {
  ParseFixture fixture;
  return runPageIn(fixture, page);
}

template <std::size_t N> void expectPages(const PageCase (&cases)[N]) {
  for (const PageCase &c : cases) EXPECT_EQ(runPage(c.page), c.expected) << c.page;
}
