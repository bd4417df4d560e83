// Pages as the server runs them: compiled in one request, written to an
// icode file and run in a fresh request whose identifier numbers differ.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "run_fixture.h"
#include "support/parse_fixture.h"

// What the client received, the compile messages, or the error that ended
// the run. Without `configured` the running request has no configuration
// (as in tools outside the server).
inline std::string runThroughIcode(std::string_view page, bool configured = true) {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("korvex-pages-" + std::to_string(getpid()) + ".kvc");
  {
    ParseFixture compiler;
    compiler.parse(page);
    std::string messages = compiler.messages();
    if (!messages.empty()) return "compile: " + messages;
    CodeUnit *unit = compileUnit(compiler.context(), compiler.tree, false);
    writeIcode(compiler.context(), *unit, file.c_str());
  }
  RequestFixture runner;
  if (!configured) runner.context().env->configuration = nullptr;
  for (int i = 0; i < 40; ++i) internIdent(runner.context(), "other" + std::to_string(i));
  CodeUnit *loaded = loadIcode(runner.context(), file.c_str());
  std::string output = loaded ? runAsPage(runner, *loaded) : "icode refused";
  std::filesystem::remove(file);
  return output;
}

