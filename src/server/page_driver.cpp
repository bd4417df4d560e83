#include "server/page_driver.h"


#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "codegen/page_compile.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/fixed_answers.h"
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
#include "server/form_input.h"
#include "server/ident_seed.h"
#include "server/page_run.h"
#include "server/request.h"
#include "server/saved_form.h"

namespace {

constexpr char kLibCannotBeOpened[] = "korvex lib file cannot be opened: %s";
constexpr char kLibCannotBeOpenedPage[] =
    "<HTML><HEAD><TITLE>korvex Configuration Error</TITLE></HEAD><BODY>korvex lib file cannot be opened: %s<br>"
    "Please check the configuration option `lib'.";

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
  if (!page || !icodeCurrent(ctx, *page)) {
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

// The follow-up request of a POST's compile redirect gets the POST's fields.
void restoreSavedForm(RequestContext &ctx) {
  const Value *saved = formField(ctx, kSavedFormField);
  if (!saved || saved->type != ValueType::String) return;
  std::string name(saved->bytes, saved->length);
  restoreFormInput(ctx, name, interpState(ctx).formScope);
}

} // namespace

bool compilePage(RequestContext &ctx, const std::string &filePath, IcodeOutput output, const CompileReport &report,
                 std::optional<std::string_view> pageText) {
  std::optional<PageFiles> files = pageFiles(ctx, filePath);
  if (!files) return false;
  auto compileOne = [&](const std::string &source, const std::string &icode,
                        std::optional<std::string_view> text = std::nullopt) -> CodeUnit * {
    CodeUnit *unit = compileSource(ctx, source, text);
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
  return compileOne(files->page, files->pageIcode, pageText) != nullptr;
}

bool runCurrentPage(RequestContext &ctx, const std::string &filePath) {
  std::optional<PageFiles> files = pageFiles(ctx, filePath);
  return files && icodeMayBeReused(*files) && runCompiled(ctx, *files);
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
