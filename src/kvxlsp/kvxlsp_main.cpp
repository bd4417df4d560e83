// kvx-lsp [--home HOME]
// A language server for .kvx pages over standard input and output: the
// messages the server would give a page (its unsaved text included), its
// definitions, go to definition, hover and completion. HOME is the
// directory of the global korvex.ini, the program's own by default, as for
// kvxcheck and zumbreld.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "core/system_paths.h"
#include "core/program_info.h"
#include "kvxlsp/language_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] = "usage: kvx-lsp [--home HOME] (speaks the Language Server Protocol on stdin and stdout)\n";
constexpr char kHelp[] =
    "usage: kvx-lsp [--home HOME] (speaks the Language Server Protocol on stdin and stdout)\n"
    "  --home HOME   the directory of the global korvex.ini (default: the program's directory)\n"
    "  --stdio       accepted and ignored: standard input and output are always used\n"
    "  --help, --version\n";

} // namespace

int main(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "kvx-lsp", kHelp)) return 0;
  ServerOptions options{programDirectory(argv[0]).string()};
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--home" && i + 1 < argc) options.home = fs::absolute(argv[++i]).lexically_normal().string();
    else if (argument.starts_with("--home=")) options.home = fs::absolute(argument.substr(7)).lexically_normal().string();
    else if (argument == "--stdio") continue; // what clients pass by habit
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  return runLanguageServer(std::cin, std::cout, options);
}
