// kvxtree: prints the syntax tree of a page and the messages its compilation
// gives, for developers looking at what the parser made of a page.
//
//   kvxtree page.kvx      the page (static includes are searched beside it)
//   kvxtree -e 'text'     a page text given on the command line
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/program_info.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "frontend/tree_printer.h"
#include "server/context_setup.h"

namespace {

void printStoredMessages(const RequestContext &ctx) {
  for (const Message *m = ctx.errors->messageHead; m; m = m->next) {
    if (m->form > kTextMessageWithInfo) continue;
    bool coded = m->form == kCodedMessage || m->form == kCodedMessageWithInfo;
    std::printf("%s:%u:%u: %s%s\n", sourceFileName(ctx, m->pos.file), m->pos.line, m->pos.column,
                coded ? messageCodeText(const_cast<RequestContext &>(ctx), m->code) : m->text, m->info ? m->info : "");
  }
}

constexpr char kHelp[] = "usage: kvxtree page.kvx | kvxtree -e 'page text'\n"
                        "Prints the syntax tree of a page and the messages of its compilation.\n"
                        "  -e TEXT   the page's text on the command line (default: read from the file)\n"
                        "  --help, --version\n";

int usage() {
  std::fprintf(stderr, "usage: kvxtree page.kvx | kvxtree -e 'page text'\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "kvxtree", kHelp)) return 0;
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[1], "-e") == 0)) return usage();
  auto ctx = createContext();
  Configuration config;
  ctx->env->configuration = &config;
  std::string text;
  try {
    if (argc == 3) {
      text = argv[2];
      openTextSource(*ctx, text.data(), text.size());
    } else {
      std::filesystem::path page = std::filesystem::absolute(argv[1]);
      setOptionFromText(config, Option::Include, page.parent_path().string());
      if (!openPageSource(*ctx, page.c_str())) {
        std::fprintf(stderr, "kvxtree: cannot open %s\n", argv[1]);
        return 1;
      }
    }
    Node *tree = parsePageFile(*ctx);
    std::printf("%s\n", printTree(*ctx, tree).c_str());
    printStoredMessages(*ctx);
    return compiledClean(*ctx) ? 0 : 1;
  } catch (const RequestAborted &) {
    printStoredMessages(*ctx);
    std::fprintf(stderr, "kvxtree: the compilation ended with a fatal error\n");
    return 1;
  }
}
