#include "codegen/page_compile.h"

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/file_time.h"
#include "core/messages.h"
#include "frontend/definitions.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"

namespace {

constexpr char kBaseFileErrors[] = "Errors in Base File for Dynamic Include File";
constexpr char kBaseFileNotFound[] = "Base File for Dynamic Include File not found";

[[noreturn]] void baseFailed(RequestContext &ctx, const std::string &source) {
  bool errors = !compiledClean(ctx);
  dropUnits(ctx);
  addTextMessageWithInfo(ctx, errors ? kBaseFileErrors : kBaseFileNotFound, MessageClass::Fatal, kNoPosition,
                         InfoClass::Text, source.c_str());
  __builtin_unreachable(); // the fatal class does not return
}

// The page's bytes come from its file, or from `text` when given.
bool openSource(RequestContext &ctx, const std::string &source, std::optional<std::string_view> text) {
  if (!text) return openPageSource(ctx, source.c_str());
  openPageTextSource(ctx, source.c_str(), text->data(), text->size());
  return true;
}

} // namespace

std::optional<PageFiles> pageFiles(RequestContext &ctx, const std::string &filePath) {
  std::optional<std::string> icode = icodeName(ctx, filePath, kCompiledPageExtension);
  if (!icode) return std::nullopt;
  PageFiles files{filePath, *icode, std::nullopt, std::nullopt};
  std::optional<std::string_view> lib = ctx.env->configuration->libPage();
  if (lib && *lib != filePath) {
    files.library = std::string(*lib);
    files.libraryIcode = icodeName(ctx, *files.library, kCompiledPageExtension);
    if (!files.libraryIcode) files.library.reset();
  }
  return files;
}

bool icodeMayBeReused(const PageFiles &files) { return fileTime(files.pageIcode).has_value(); }

void dropUnits(RequestContext &ctx) { ctx.code->installed = nullptr; }

bool installCurrentLibrary(RequestContext &ctx, const PageFiles &files) {
  CodeUnit *library = loadIcode(ctx, files.libraryIcode->c_str());
  if (library && icodeCurrent(ctx, *library)) {
    installUnit(ctx, *library);
    return true;
  }
  dropUnits(ctx);
  return false;
}

CodeUnit *compileSource(RequestContext &ctx, const std::string &source, std::optional<std::string_view> text) {
  std::uint64_t start = ctx.profile ? profileClock() : 0;
  auto libraryFiles = static_cast<std::uint16_t>(ctx.sources->count);
  setCompiledClean(ctx);
  if (!openSource(ctx, source, text)) return nullptr;
  Node *tree = parsePageFile(ctx);
  if (!compiledClean(ctx)) return nullptr;
  CodeUnit *unit = compileUnit(ctx, tree, false, libraryFiles);
  unit->firstFile = static_cast<std::uint16_t>(libraryFiles + 1);
  if (ctx.profile) profileFileTime(ctx.profile->compiles, source, start);
  return unit;
}

CodeUnit &compileIncludeBase(RequestContext &ctx, const std::string &filePath) {
  std::optional<PageFiles> files = pageFiles(ctx, filePath);
  // The identifiers stay as they are: the form input holds them, and the
  // icode files written on this base keep names by their spelling.
  resetSourceFiles(ctx);
  dropUnits(ctx);
  if (files && files->library && !installCurrentLibrary(ctx, *files)) {
    CodeUnit *library = compileSource(ctx, *files->library);
    if (!library) baseFailed(ctx, *files->library);
    installUnit(ctx, *library);
  }
  CodeUnit *page = compileSource(ctx, filePath);
  if (!page) baseFailed(ctx, filePath);
  installUnit(ctx, *page);
  return *page;
}

Node *parsePageSource(RequestContext &ctx, const std::string &source, SourceMarks marks,
                      std::optional<std::string_view> text) {
  // The identifiers stay: the form input holds them. Definitions of an
  // earlier parse of this request are forgotten.
  resetSourceFiles(ctx);
  dropUnits(ctx);
  DefinitionState &definitions = *ctx.definitions;
  std::fill(definitions.global, definitions.global + definitions.capacity, nullptr);
  std::optional<PageFiles> files = pageFiles(ctx, source);
  if (files && files->library) installCurrentLibrary(ctx, *files);
  setSourceMarking(ctx, marks == SourceMarks::On);
  setCompiledClean(ctx);
  if (!openSource(ctx, source, text)) return nullptr;
  return parsePageFile(ctx);
}
