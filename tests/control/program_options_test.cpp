// Every program answers --help with its options and their defaults and
// --version with its version, on standard output, and exits 0.
#include <gtest/gtest.h>

#include "control/child_process.h"
#include "control/control_support.h"

namespace {

TEST(Programs, HelpAndVersionAnswerOnStandardOutputAndExitZero) {
  struct Case {
    const char *program;
    std::vector<std::string> options; // a few the help must name
  } cases[] = {
      {"zumbreld", {"--headless", "--home HOME", "--port N", "--docroot DIR", "default: 81"}},
      {"korvexd", {"--docroot DIR", "--listen ADDRESS", "--workers N", "default: 60", "default: 100"}},
      {"kvxcheck", {"--write", "--home HOME", "--debug-cookie"}},
      {"kvx-lsp", {"--home HOME", "default: the program's directory"}},
      {"kvxdis", {"--no-numbers", "--no-positions"}},
      {"kvxtree", {"-e TEXT"}},
      {"kvxodbc", {"DSN=name DBQ=file UID=user PWD=password"}},
  };
  for (const Case &c : cases) {
    const std::string program = (binDirectory() / c.program).string();
    ChildProcess help(program, {"--help"}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(help.wait(), 0) << c.program << ": " << help.errorText();
    EXPECT_TRUE(help.outputText().starts_with(std::string("usage: ") + c.program)) << help.outputText();
    for (const std::string &option : c.options)
      EXPECT_NE(help.outputText().find(option), std::string::npos) << c.program << ": " << option;
    EXPECT_NE(help.outputText().find("--help, --version"), std::string::npos) << c.program;

    ChildProcess version(program, {"--version"}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(version.wait(), 0) << c.program << ": " << version.errorText();
    EXPECT_EQ(version.outputText(), std::string(c.program) + " " + KORVEX_VERSION + "\n");
    EXPECT_EQ(version.errorText(), "") << c.program;
  }
}

} // namespace
