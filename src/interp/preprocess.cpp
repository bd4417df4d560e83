// Preprocessing of dynamic include files: each is compiled in name mode on
// top of the page that includes it and written as an icode file beside its
// source (or below `codepath`).
#include <string>
#include <string_view>

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "codegen/page_compile.h"
#include "config/ini_file.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/positions.h"
#include "core/runtime_error.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "frontend/search_path.h"
#include "interp/dynamic_include.h"
#include "interp/frame.h"

namespace {

// preprocessError returns to no caller, so a failure while preprocessing one include also stops
// the names after it and the closing HTML.
constexpr char kIncludeSyntaxErrors[] = "Syntax errors in dynamic include file";
constexpr char kIncludeFileNotFound[] = "Dynamic Include File not found";
constexpr char kAlreadyStatic[] = "Dynamic include file already included statically";
constexpr char kInvalidIncludeName[] = "Invalid include file name";
// Exclusive bound: a redirect of 999 bytes is used, one of 1000 is skipped without a message.
constexpr std::size_t kMaxRedirect = 1000;

[[noreturn]] void preprocessError(RequestContext &ctx, const char *text, const std::string &name) {
  runtimeErrorWithName(ctx, text, name.c_str());
}

// Presence counts, not content: a String field holding "0" or nothing at all still sets the flag.
// Only an absent, Null or Error field leaves it off.
bool formFlag(RequestContext &ctx, const char *name) {
  const Value *v = formField(ctx, name);
  return v && v->type != ValueType::Null && v->type != ValueType::Error;
}

std::string text(const Value &v) { return std::string(v.bytes ? v.bytes : "", v.length); }

// `secure` on and the web site's include path, for this request only.
void useWebsiteConfiguration(RequestContext &ctx) {
  // The configuration in force is copied into the page's own record before env is pointed at that
  // record, so the option changes below stay out of the configuration it was copied from. On a
  // repeated call env already points here and the copy is skipped.
  Configuration &config = ctx.page.configuration;
  if (ctx.env->configuration != &config) {
    config = configurationInForce(ctx);
    ctx.env->configuration = &config;
  }
  setOptionFromText(config, Option::Secure, "1");
  if (const Configuration *site = ctx.env->savedConfiguration) config[Option::Include] = (*site)[Option::Include];
}

void checkIncludeName(RequestContext &ctx, const std::string &name) {
  if (auto complaint = includeNameComplaint(configurationInForce(ctx), name))
    preprocessError(ctx, complaint->data(), name);
}

void rememberPreprocessed(RequestContext &ctx, const std::string &name) {
  // Pool memory comes uninitialised, so both members must be set before the entry is linked in.
  // The name is duplicated because the caller's string dies long before the list, which lasts as
  // long as the pool.
  auto *entry = poolNew<IncludeName>(ctx);
  entry->name = poolStrdup(ctx, name.c_str());
  entry->next = interpState(ctx).preprocessed;
  interpState(ctx).preprocessed = entry;
}

// Control bytes, bytes above 0x7F, quotes and angle brackets become blanks.
std::string plainUrl(std::string url) {
  // The result is placed between double quotes in a script and in an href, where a quote would end
  // the text early. Replacement is one for one, so the length stays the same: a"b becomes a b.
  for (char &c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7f || c == '"' || c == '<' || c == '>') c = ' ';
  }
  return url;
}

void writeContinuation(RequestContext &ctx) {
  const Value *redirect = formField(ctx, "redirect");
  // The type is tested before text() reads the bytes. The redirect also depends on
  // debuggingAllowed, while the two flags below work without it.
  if (redirect && redirect->type == ValueType::String && redirect->length < kMaxRedirect && debuggingAllowed(ctx)) {
    std::string url = plainUrl(text(*redirect));
    sinkPrintf(ctx, "<script language=\"javascript\"> window.location=\"%s\";</script>", url.c_str());
    sinkPrintf(ctx, "<noscript><a href=\"%s\">Continue</a>", url.c_str());
  }
  if (formFlag(ctx, "back")) {
    sinkPutString(ctx, "<script language=\"javascript\"> window.history.back();</script>");
    sinkPutString(ctx, "<noscript>Please press back.</noscript>");
  }
  if (formFlag(ctx, "parent")) {
    sinkPutString(ctx, "<script language=\"javascript\"> opener.preproloaded();</script>");
    sinkPutString(ctx, "<noscript>Please press back and reload.</noscript>");
  }
}

} // namespace

// Compares the include name as it was given, not the path it was found at, so two spellings of one
// file count as different names.
bool preprocessedInRequest(RequestContext &ctx, std::string_view name) {
  for (const IncludeName *entry = interpState(ctx).preprocessed; entry; entry = entry->next)
    if (name == entry->name) return true;
  return false;
}

void preprocessInclude(RequestContext &ctx, CodeUnit &base, const std::string &name, bool quiet) {
  // The number of source files the base page has registered so far. It serves to detect a static
  // include, to number this unit's files and to restore the table at the end.
  std::size_t mark = ctx.sources->count;
  SearchResult found = searchPath(configurationInForce(ctx).text(Option::Include).value_or(""), name);
  if (found.status != SearchStatus::Found) {
    if (debuggingAllowed(ctx)) writeIncludeNote(ctx, kDynamicIncludeNotFound, name, false);
    preprocessError(ctx, kIncludeFileNotFound, name);
  }
  // File numbers up to mark belong to the base. With mark 3 a new file gets number 4, while a
  // result of 2 means the base already contains this file.
  if (registerSource(ctx, found.path.c_str(), name.c_str()) <= mark) preprocessError(ctx, kAlreadyStatic, name);
  // Reset before parsing, so the check after parsePage speaks for this include alone and a tree
  // with syntax errors never reaches compileUnit.
  setCompiledClean(ctx);
  if (!openPageSource(ctx, found.path.c_str())) preprocessError(ctx, kIncludeFileNotFound, name);
  Node *tree = parsePage(ctx);
  if (!compiledClean(ctx)) preprocessError(ctx, kIncludeSyntaxErrors, name);
  auto baseFiles = static_cast<std::uint16_t>(mark);
  CodeUnit *unit = compileUnit(ctx, tree, true, baseFiles);
  unit->firstFile = static_cast<std::uint16_t>(baseFiles + 1);
  // The unit is tied to its base and given its first file number before writeIcode runs, so both
  // are set when the icode is written.
  unit->below = &base;
  std::optional<std::string> icode = icodeName(ctx, found.path, kPreprocessedIncludeExtension);
  if (!icode) preprocessError(ctx, kInvalidIncludeName, name);
  writeIcode(ctx, *unit, icode->c_str());
  // Drops this include's files again, so the next one starts from the same base. With mark 3, two
  // includes in one request both get file number 4, and neither looks statically included to the
  // other.
  truncateSourceFiles(ctx, mark);
  rememberPreprocessed(ctx, name);
  if (quiet) return;
  sinkPutString(ctx, "Preprocessing of include file ");
  writeHtml(ctx, name.c_str(), Escaping::On);
  sinkPutString(ctx, " completed.<br>");
}

// The website options must be in place before the base is compiled, because both the include
// search and the name check read the configuration in force.
void preprocessPage(RequestContext &ctx, const std::string &baseFile) {
  sendResponseHead(ctx);
  sinkPutString(ctx, "<HTML><HEAD></HEAD><BODY BGCOLOR=WHITE>\n");
  if (formFlag(ctx, "website")) useWebsiteConfiguration(ctx);
  CodeUnit &base = compileIncludeBase(ctx, baseFile);
  bool quiet = formFlag(ctx, "quiet");
  auto preprocess = [&](const Value &v) {
    if (v.type != ValueType::String) return;
    std::string name = text(v);
    checkIncludeName(ctx, name);
    preprocessInclude(ctx, base, name, quiet);
  };
  if (const Value *inc = formField(ctx, "inc")) {
    // A field holding several names arrives as a Tuple, a single name as a plain value. A Tuple
    // without a record falls to the else branch, where the String test ignores it.
    if (inc->type == ValueType::Tuple && inc->tuple)
      for (std::int32_t i = 0; i < inc->tuple->count; ++i) preprocess(inc->tuple->fields[i].value);
    else preprocess(*inc);
  }
  writeContinuation(ctx);
  sinkPutString(ctx, "</BODY></HTML>\n");
}
