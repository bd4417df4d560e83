#include "server/page_driver.h"


#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/idents.h"
#include "core/messages.h"
#include "core/positions.h"
#include "core/posix_file.h"
#include "debug/debug_window.h"
#include "debug/development_pages.h"
#include "frontend/definitions.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "interp/dynamic_include.h"
#include "interp/frame.h"
#include "interp/page_run.h"
#include "server/form_input.h"
#include "server/ident_seed.h"
#include "server/request.h"
#include "server/saved_form.h"

namespace {

constexpr char kBaseFileErrors[] = "Errors in Base File for Dynamic Include File";
constexpr char kBaseFileNotFound[] = "Base File for Dynamic Include File not found";
constexpr char kLibCannotBeOpened[] = "korvex lib file cannot be opened: %s";
constexpr char kLibCannotBeOpenedPage[] =
    "<HTML><HEAD><TITLE>korvex Configuration Error</TITLE></HEAD><BODY>korvex lib file cannot be opened: %s<br>"
    "Please check the configuration option `lib'.";

// The page and its library: source paths and icode names.
struct PageFiles {
  std::string page, pageIcode;
  std::optional<std::string> library, libraryIcode;
};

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

// The icode exists and the page is not newer (a page that is gone runs from
// its icode).
bool icodeMayBeReused(const PageFiles &files) {
  std::optional<time_t> icode = modificationTime(files.pageIcode);
  if (!icode) return false;
  std::optional<time_t> page = modificationTime(files.page);
  return !page || *page <= *icode;
}

// Forgets the units loaded so far: the next load starts from nothing.
void dropUnits(RequestContext &ctx) { ctx.code->installed = nullptr; }

// The library (when the configuration names one), then the page, each
// current; false when anything is missing, stale or built on another unit.
bool runCompiled(RequestContext &ctx, const PageFiles &files) {
  ctx.page.redirect = false;
  if (files.library) {
    CodeUnit *library = loadIcode(ctx, files.libraryIcode->c_str());
    if (!library) return false;
    installUnit(ctx, *library);
  }
  // A page compiled on a library loads only on that library, and one
  // compiled without only without.
  CodeUnit *page = loadIcode(ctx, files.pageIcode.c_str());
  if (!page || !icodeCurrent(ctx, page->firstFile)) {
    dropUnits(ctx);
    return false;
  }
  installUnit(ctx, *page);
  ctx.page.codeRunning = true;
  prepareDebugWindow(ctx);
  runPage(ctx, *page);
  finishDebugWindow(ctx);
  return true;
}

// GET: the same URL with "&" added to the query, or a trailing "&" taken
// away, so that the target always differs from the current URL. POST: the
// URL naming the saved form input.
std::string redirectTarget(const RequestContext &ctx) {
  std::string target(ctx.env->urlPath);
  if (ctx.env->method == "POST") return target + "?" + kSavedFormField + "=" + ctx.page.savedFormFile;
  std::string query(ctx.env->queryString.value_or(""));
  if (!query.empty() && query.back() == '&') query.pop_back();
  else query += '&';
  return target + "?" + query;
}

int redirectToSelf(RequestContext &ctx) {
  noteAccess(ctx, AccessNote::Compile);
  setLocation(ctx, redirectTarget(ctx));
  ctx.page.redirect = true;
  sendResponseHead(ctx);
  return 302;
}

[[noreturn]] void libraryMissing(RequestContext &ctx, const std::string &library) {
  char text[2048], page[2048];
  std::snprintf(text, sizeof text, kLibCannotBeOpened, library.c_str());
  std::snprintf(page, sizeof page, kLibCannotBeOpenedPage, library.c_str());
  fatalErrorWithDetail(ctx, text, page);
}

// Fresh numbering for a compilation: the predefined names first, then the
// built-ins, whose table is indexed by those numbers; no sources, no units.
void beginCompilation(RequestContext &ctx) {
  resetIdents(ctx);
  seedIdentsAndBuiltins(ctx);
  resetSourceFiles(ctx);
  dropUnits(ctx);
}

// Installs the library from its icode when that is current; false when the
// library must be compiled first.
bool installCurrentLibrary(RequestContext &ctx, const PageFiles &files) {
  CodeUnit *library = loadIcode(ctx, files.libraryIcode->c_str());
  if (library && icodeCurrent(ctx, library->firstFile)) {
    installUnit(ctx, *library);
    return true;
  }
  dropUnits(ctx);
  return false;
}

// Compiles a page source on the units installed; null when it cannot be
// opened. Its messages stay in the list.
CodeUnit *compileSource(RequestContext &ctx, const std::string &source) {
  auto libraryFiles = static_cast<std::uint16_t>(ctx.sources->count);
  setCompiledClean(ctx);
  if (!openPageSource(ctx, source.c_str())) return nullptr;
  Node *tree = parsePageFile(ctx);
  if (!compiledClean(ctx)) return nullptr;
  CodeUnit *unit = compileUnit(ctx, tree, false, libraryFiles);
  unit->firstFile = static_cast<std::uint16_t>(libraryFiles + 1);
  return unit;
}

// Compiles the page, or its library first when the library's icode is
// missing or stale, writes the icode and redirects to the same URL.
int compileAndRedirect(RequestContext &ctx, const PageFiles &files) {
  if (ctx.env->method == "POST" && ctx.page.savedFormFile.empty())
    ctx.page.savedFormFile = saveFormInput(ctx, interpState(ctx).formScope);
  beginCompilation(ctx);
  std::string source = files.page, target = files.pageIcode;
  bool compilingLibrary = files.library && !installCurrentLibrary(ctx, files);
  if (compilingLibrary) {
    source = *files.library;
    target = *files.libraryIcode;
  }
  CodeUnit *unit = compileSource(ctx, source);
  if (!unit && !compiledClean(ctx)) showSyntaxErrors(ctx, source);
  if (!unit) {
    if (compilingLibrary) libraryMissing(ctx, source);
    writeErrorLog(ctx, "korvex file cannot be opened: " + source);
    return answerNotFound(ctx);
  }
  writeIcode(ctx, *unit, target.c_str());
  return redirectToSelf(ctx);
}

[[noreturn]] void baseFailed(RequestContext &ctx, const std::string &source) {
  bool errors = !compiledClean(ctx);
  dropUnits(ctx);
  addTextMessageWithInfo(ctx, errors ? kBaseFileErrors : kBaseFileNotFound, MessageClass::Fatal, kNoPosition,
                         InfoClass::Text, source.c_str());
  __builtin_unreachable(); // the fatal class does not return
}

// The follow-up request of a POST's compile redirect gets the POST's fields.
void restoreSavedForm(RequestContext &ctx) {
  const Value *saved = formField(ctx, kSavedFormField);
  if (!saved || saved->type != ValueType::String) return;
  std::string name(saved->bytes, saved->length);
  restoreFormInput(ctx, name, interpState(ctx).formScope);
}

} // namespace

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

bool compilePage(RequestContext &ctx, const std::string &filePath, IcodeOutput output,
                 void (*report)(RequestContext &ctx, const std::string &source, bool compiled)) {
  std::optional<PageFiles> files = pageFiles(ctx, filePath);
  if (!files) return false;
  auto compileOne = [&](const std::string &source, const std::string &icode) -> CodeUnit * {
    CodeUnit *unit = compileSource(ctx, source);
    report(ctx, source, unit != nullptr);
    if (unit && output == IcodeOutput::Write) writeIcode(ctx, *unit, icode.c_str());
    return unit;
  };
  beginCompilation(ctx);
  if (files->library && !installCurrentLibrary(ctx, *files)) {
    CodeUnit *library = compileOne(*files->library, *files->libraryIcode);
    if (!library) return false;
    // A written library is loaded back, as the next request would: the page
    // records the stamp of the library's file.
    if (output == IcodeOutput::Write) {
      beginCompilation(ctx);
      if (!installCurrentLibrary(ctx, *files)) return false;
    } else {
      installUnit(ctx, *library);
    }
  }
  return compileOne(files->page, files->pageIcode) != nullptr;
}

Node *parsePageSource(RequestContext &ctx, const std::string &source, SourceMarks marks) {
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
  if (!openPageSource(ctx, source.c_str())) return nullptr;
  return parsePageFile(ctx);
}

int runPageRequest(RequestContext &ctx, const std::string &requestedFile) {
  std::string filePath = requestedFile;
  ctx.page.pageFile = filePath;
  restoreSavedForm(ctx);
  if (int status = handleDevelopmentRequest(ctx, filePath)) return status;
  ctx.page.pageFile = filePath;
  std::optional<PageFiles> files = pageFiles(ctx, filePath);
  if (!files) return answerNotFound(ctx);
  if (icodeMayBeReused(*files) && runCompiled(ctx, *files)) return ctx.page.redirect ? 302 : 200;
  return compileAndRedirect(ctx, *files);
}
