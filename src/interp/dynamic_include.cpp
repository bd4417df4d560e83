// The INCLUDE instruction: the body's output names a preprocessed include
// file, which runs in the current frame.
#include "interp/dynamic_include.h"


#include <cstring>
#include <optional>

#include "codegen/code_unit.h"
#include "codegen/icode_file.h"
#include "config/ini_file.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/file_time.h"
#include "core/positions.h"
#include "core/runtime_error.h"
#include "frontend/search_path.h"
#include "interp/definition_table.h"
#include "interp/frame.h"
#include "interp/handlers.h"

namespace {

// The collected name keeps at most this many bytes.
constexpr std::size_t kIncludeNameBuffer = 1036;

std::string_view includePath(const RequestContext &ctx) {
  return configurationInForce(ctx).text(Option::Include).value_or("");
}

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The body's output without the blanks around it.
std::string includeNameOf(Machine &m) {
  std::string collected;
  {
    SinkGuard guard(m.ctx);
    useCollectingSink(m.ctx, collected);
    runBody(m, m.ip + 4);
  }
  if (collected.size() >= kIncludeNameBuffer) collected.resize(kIncludeNameBuffer - 1);
  std::size_t first = 0, last = collected.size();
  while (first < last && isBlankByte(collected[first])) ++first;
  while (last > first && isBlankByte(collected[last - 1])) --last;
  return collected.substr(first, last - first);
}

// A file of the page's own units was included there under this name.
bool includedStatically(const RequestContext &ctx, const std::string &name) {
  std::uint16_t count = ctx.interp->staticSourceFiles;
  for (std::uint16_t n = 1; n <= count; ++n) {
    const SourceFile *file = sourceFile(ctx, n);
    if (file && file->includeName && name == file->includeName) return true;
  }
  return false;
}

[[noreturn]] void includeError(RequestContext &ctx, const char *text, const std::string &name) {
  runtimeErrorWithName(ctx, text, name.c_str());
}

// The note, then the error; the note only for clients that may debug.
[[noreturn]] void notFound(RequestContext &ctx, const char *text, const std::string &name) {
  if (debuggingAllowed(ctx)) writeIncludeNote(ctx, text, name, true);
  includeError(ctx, text, name);
}

[[noreturn]] void notUpToDate(RequestContext &ctx, const std::string &name, const std::string &icode) {
  if (debuggingAllowed(ctx)) {
    sendResponseHead(ctx);
    sinkPutString(ctx, kPreprocessedNotUpToDate);
    sinkPutChar(ctx, '"');
    writeHtml(ctx, icode.c_str(), Escaping::On);
    writePreprocessLink(ctx, name);
  }
  includeError(ctx, kIncludeNotUpToDate, name);
}

// The preprocessed unit of a source, current and loaded; the errors end
// the request.
CodeUnit &loadPreprocessed(RequestContext &ctx, const std::string &name, const std::string &source) {
  std::optional<std::string> icode = icodeName(ctx, source, kPreprocessedIncludeExtension);
  if (!icode) includeError(ctx, kInvalidIncludeFileName, name);
  std::optional<FileTime> icodeTime = fileTime(*icode);
  if (!icodeTime) notFound(ctx, kPreprocessedNotFound, name);
  std::optional<FileTime> sourceTime = fileTime(source);
  if (sourceTime && *sourceTime > *icodeTime) notUpToDate(ctx, name, *icode);
  // Names and source files are bound by their spelling when the unit
  // loads, so it does not depend on the compilation of the page below it.
  CodeUnit *unit = loadIcode(ctx, icode->c_str(), kLoadAnyBase);
  if (!unit || !icodeCurrent(ctx, *unit)) notUpToDate(ctx, name, *icode);
  return *unit;
}

// Runs the unit's main code in the current frame; afterwards the page's
// definitions are the ones it had before and its unit is again the base.
void runIncluded(RequestContext &ctx, CodeUnit &unit) {
  struct Restore {
    RequestContext &ctx;
    CodeUnit *base;
    DefinitionSnapshot definitions;
    ~Restore() {
      restoreDefinitions(ctx, definitions);
      ctx.code->installed = base;
    }
  } restore{ctx, ctx.code->installed, saveDefinitions(ctx)};
  installUnit(ctx, unit);
  run(ctx, unit, static_cast<std::uint32_t>(unit.mainOffset), nullValue());
}

// The include as a call of the profile's tree, and its time (loading and
// running it) among the includes read.
void runProfiled(RequestContext &ctx, const std::string &name, const std::string &path) {
  Profile &p = *ctx.profile;
  std::uint64_t start = profileClock();
  ProfiledCall call(&p, ProfileKind::Include, profileIncludeKey(p, path), name.c_str(), path);
  runIncluded(ctx, loadPreprocessed(ctx, name, path));
  profileFileTime(p.includes, path, start);
}

} // namespace

void writePreprocessLink(RequestContext &ctx, std::string_view name) {
  std::string url(localUrl(ctx));
  sinkPutString(ctx, "\n<br><a href=\"");
  writeHtml(ctx, url.c_str(), Escaping::On);
  sinkPutString(ctx, "?$debug=inc&back=t");
  const Value *t = formField(ctx, "t");
  if (t && t->type == ValueType::String) {
    sinkPutString(ctx, "&t=");
    writeUrl(ctx, std::string(t->bytes, t->length).c_str(), UrlMode::Path);
  }
  sinkPutString(ctx, "&inc=");
  writeUrl(ctx, std::string(name).c_str(), UrlMode::Path);
  sinkPutString(ctx, "\">Preprocess Include File</a>");
}

void writeIncludeNote(RequestContext &ctx, const char *opening, std::string_view name, bool withLink) {
  sendResponseHead(ctx);
  sinkPutString(ctx, opening);
  sinkPutChar(ctx, '"');
  std::string described = std::string(name) + "\" using path  \"" + std::string(includePath(ctx));
  writeHtml(ctx, described.c_str(), Escaping::On);
  if (withLink) writePreprocessLink(ctx, name);
}

bool includeFilePreprocessed(RequestContext &ctx, const std::string &name) {
  if (preprocessedInRequest(ctx, name)) return true;
  SearchResult found = searchPath(includePath(ctx), name);
  if (found.status != SearchStatus::Found) return false;
  std::optional<std::string> icode = icodeName(ctx, found.path, kPreprocessedIncludeExtension);
  std::optional<FileTime> icodeTime = icode ? fileTime(*icode) : std::nullopt;
  std::optional<FileTime> sourceTime = fileTime(found.path);
  return icodeTime && sourceTime && *sourceTime <= *icodeTime;
}

int runDynamicInclude(Machine &m) {
  std::uint32_t total = bodyTagLength(m);
  RequestContext &ctx = m.ctx;
  std::string name = includeNameOf(m);
  if (auto complaint = includeNameComplaint(configurationInForce(ctx), name))
    includeError(ctx, complaint->data(), name);
  if (!includedStatically(ctx, name)) {
    SearchResult found = searchPath(includePath(ctx), name);
    if (found.status != SearchStatus::Found) notFound(ctx, kDynamicIncludeNotFound, name);
    if (ctx.profile) runProfiled(ctx, name, found.path);
    else runIncluded(ctx, loadPreprocessed(ctx, name, found.path));
  }
  m.ip += total;
  return kContinue;
}
