// kvxdis [--no-numbers] [--no-positions] FILE...
// Prints the instructions of icode files. The files load in the order given,
// each stacked on the one before (a page's file after its library's), into
// one fresh request, as the server would load them; damaged files are
// refused with the server's own messages. A FILE ending in .kvx is a page:
// it is compiled as the server compiles it (static includes are searched
// beside it) and its code listed, after the messages of the compilation.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "codegen/code_unit.h"
#include "codegen/disassembler.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/positions.h"
#include "core/program_info.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "server/context_setup.h"

namespace {

constexpr char kUsage[] = "usage: kvxdis [--no-numbers] [--no-positions] FILE... (icode files or .kvx pages)\n";
constexpr char kHelp[] =
    "usage: kvxdis [--no-numbers] [--no-positions] FILE... (icode files or .kvx pages)\n"
    "Lists the instructions of icode files, loaded in the order given (a page's after its library's).\n"
    "  --no-numbers     identifiers without their numbers (default: with)\n"
    "  --no-positions   instructions without their source positions (default: with)\n"
    "  --help, --version\n";

const char *refusalText(IcodeRefusal reason) {
  switch (reason) {
  case IcodeRefusal::CannotOpen: return "cannot be opened";
  case IcodeRefusal::NotIcode: return "is no icode file (wrong magic number)";
  case IcodeRefusal::WrongVersion: return "has another icode version than 104";
  case IcodeRefusal::Stacking: return "was built on another unit";
  case IcodeRefusal::ReadError: return "is short or inconsistent";
  default: return "was not loaded";
  }
}

std::string timeText(std::uint32_t seconds) {
  if (seconds == 0) return "none";
  time_t t = seconds;
  char text[64];
  struct tm local;
  localtime_r(&t, &local);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void printStoredMessages(const RequestContext &ctx) {
  for (const Message *m = ctx.errors->messageHead; m; m = m->next)
    if (m->form == kTextMessage || m->form == kTextMessageWithInfo)
      std::fprintf(stderr, "kvxdis: %s%s\n", m->text, m->info ? m->info : "");
}

void printSources(RequestContext &ctx, const CodeUnit &unit) {
  if (!unit.firstFile) return;
  for (std::uint16_t n = unit.firstFile; n && n <= unit.lastFile; ++n) {
    const SourceFile *file = sourceFile(ctx, n);
    if (file)
      std::printf("source %u: %s (modified %s)\n", n, file->fileName,
                  timeText(static_cast<std::uint32_t>(file->modTime)).c_str());
  }
}

bool isPage(std::string_view fileName) { return fileName.size() > 4 && fileName.ends_with(".kvx"); }

bool showPage(RequestContext &ctx, Configuration &config, const char *fileName, const DisassemblyOptions &options) {
  std::filesystem::path page = std::filesystem::absolute(fileName);
  setOptionFromText(config, Option::Include, page.parent_path().string());
  if (!openPageSource(ctx, page.c_str())) {
    std::fprintf(stderr, "kvxdis: %s cannot be opened\n", fileName);
    return false;
  }
  Node *tree = parsePageFile(ctx);
  bool clean = compiledClean(ctx);
  CodeUnit *unit = compileUnit(ctx, tree, false);
  for (const Message *m = ctx.errors->messageHead; m; m = m->next) {
    if (m->form > kTextMessageWithInfo) continue;
    bool coded = m->form == kCodedMessage || m->form == kCodedMessageWithInfo;
    std::fprintf(stderr, "%s:%u:%u: %s%s\n", sourceFileName(ctx, m->pos.file), m->pos.line, m->pos.column,
                 coded ? messageCodeText(ctx, m->code) : m->text, m->info ? m->info : "");
  }
  std::printf("== %s\n", fileName);
  std::fputs(disassemble(ctx, *unit, options).c_str(), stdout);
  installUnit(ctx, *unit);
  return clean && compiledClean(ctx);
}

bool showFile(RequestContext &ctx, const char *fileName, const DisassemblyOptions &options) {
  CodeUnit *unit = loadIcode(ctx, fileName, kLoadAnyBase);
  if (!unit) {
    printStoredMessages(ctx);
    std::fprintf(stderr, "kvxdis: %s %s\n", fileName, refusalText(ctx.code->lastRefusal));
    return false;
  }
  std::printf("== %s\ncreated %s, built on a unit created %s\n", fileName, timeText(unit->creationTime).c_str(),
              timeText(unit->belowCreationTime).c_str());
  printSources(ctx, *unit);
  std::printf("identifiers %u..%u\n", unit->firstIdent, unit->lastIdent);
  std::fputs(disassemble(ctx, *unit, options).c_str(), stdout);
  installUnit(ctx, *unit);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "kvxdis", kHelp)) return 0;
  DisassemblyOptions options;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-numbers") == 0) options.identNumbers = false;
    else if (std::strcmp(argv[i], "--no-positions") == 0) options.positions = false;
    else if (argv[i][0] == '-') {
      std::fputs(kUsage, stderr);
      return 2;
    } else files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Fatal messages reach the error log: here, standard error.
  Configuration config;
  setOptionFromText(config, Option::Errorlog, "/dev/stderr");
  auto ctx = createContext();
  ctx->env->configuration = &config;
  int status = 0;
  try {
    for (const char *file : files)
      if (!(isPage(file) ? showPage(*ctx, config, file, options) : showFile(*ctx, file, options))) status = 1;
  } catch (const RequestAborted &) {
    status = 1;
  }
  destroyContext(std::move(ctx));
  return status;
}
