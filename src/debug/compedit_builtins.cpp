// The component editor's functions: _CompEditSave writes the editing form of
// a page into a file, _CompEditExtInclude gives a component editor page the
// site's include path back (secure again), _CompEditPerm reads the option
// compeditperm.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "codegen/code_unit.h"
#include "codegen/page_compile.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/positions.h"
#include "debug/compedit_builtins.h"
#include "debug/source_display.h"
#include "debug/source_edit.h"
#include "frontend/definitions.h"

namespace {

constexpr char kSymbolicLinksNotAllowed[] = "Symbolic Links not allowed.";

bool isSymbolicLink(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// What a compilation in the middle of a page run replaces: the running
// page's units, source files, definitions, messages and configuration come
// back when the compilation is done.
class CompilationScope {
public:
  explicit CompilationScope(RequestContext &ctx)
      : ctx_(ctx), installed_(ctx.code->installed),
        sources_(ctx.sources->entries, ctx.sources->entries + ctx.sources->count),
        global_(ctx.definitions->global, ctx.definitions->global + ctx.definitions->capacity),
        messageHead_(ctx.errors->messageHead), messageTail_(ctx.errors->messageTail),
        sourceMarking_(ctx.errors->sourceMarking), editorSwitch_(ctx.definitions->editorSwitch),
        configuration_(ctx.env->configuration), clean_(compiledClean(ctx)) {}
  ~CompilationScope() {
    ctx_.code->installed = installed_;
    std::copy(sources_.begin(), sources_.end(), ctx_.sources->entries);
    ctx_.sources->count = sources_.size();
    DefinitionState &definitions = *ctx_.definitions;
    std::fill(definitions.global, definitions.global + definitions.capacity, nullptr);
    std::copy(global_.begin(), global_.end(), definitions.global);
    ctx_.errors->messageHead = messageHead_;
    ctx_.errors->messageTail = messageTail_;
    setSourceMarking(ctx_, sourceMarking_);
    ctx_.definitions->editorSwitch = editorSwitch_;
    ctx_.env->configuration = configuration_;
    if (clean_) setCompiledClean(ctx_);
  }
  CompilationScope(const CompilationScope &) = delete;
  CompilationScope &operator=(const CompilationScope &) = delete;

private:
  RequestContext &ctx_;
  CodeUnit *installed_;
  std::vector<SourceFile> sources_;
  std::vector<Node *> global_;
  Message *messageHead_, *messageTail_;
  bool sourceMarking_, editorSwitch_;
  const Configuration *configuration_;
  bool clean_;
};

// _CompEditSave(target, source, marker): true when written, false when the
// source has syntax errors, the system's error text when the target cannot
// be written.
void builtinCompEditSave(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::string target(bytesOf(argument(ctx, args, 0, ValueType::String)));
  std::string source(bytesOf(argument(ctx, args, 1, ValueType::String)));
  std::string_view marker = bytesOf(argument(ctx, args, 2, ValueType::String));
  if (!configurationInForce(ctx).on(Option::Includeall) && isSymbolicLink(target))
    builtinError(ctx, kSymbolicLinksNotAllowed);
  Value result;
  {
    CompilationScope scope(ctx);
    if (ctx.env->savedConfiguration) ctx.env->configuration = ctx.env->savedConfiguration;
    ctx.errors->messageHead = ctx.errors->messageTail = nullptr;
    ctx.definitions->editorSwitch = true;
    Node *tree = parsePageSource(ctx, source, SourceMarks::On);
    if (!tree || !compiledClean(ctx)) {
      result = booleanValue(false);
    } else if (FILE *raw = std::fopen(target.c_str(), "w"); !raw) {
      const char *text = std::strerror(errno);
      result = text ? newStringResult(ctx, text) : nullValue();
    } else {
      std::unique_ptr<FILE, int (*)(FILE *)> file(raw, std::fclose);
      sortMessages(ctx);
      OutputSink saved = saveSink(ctx);
      useFileSink(ctx, file.get());
      editFile(ctx, source, marker.empty() ? 'c' : marker[0]);
      restoreSink(ctx, saved);
      result = booleanValue(true);
    }
  }
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// _CompEditExtInclude(): secure again, with the site's include path.
void builtinCompEditExtInclude(RequestContext &ctx, int count, StackSlot *args) {
  Configuration &config = ctx.page.configuration;
  setOptionFromText(config, Option::Secure, "on");
  if (const Configuration *site = ctx.env->savedConfiguration) config[Option::Include] = (*site)[Option::Include];
  releaseArguments(ctx, count, args, 0);
  setResult(args, nullValue());
}

// _CompEditPerm(): the option compeditperm as a String, or Null.
void builtinCompEditPerm(RequestContext &ctx, int count, StackSlot *args) {
  std::optional<std::string_view> perm = configurationInForce(ctx).text(Option::Compeditperm);
  releaseArguments(ctx, count, args, 0);
  setResult(args, perm ? newStringResult(ctx, *perm) : nullValue());
}

} // namespace

extern const BuiltinEntry kEditingBuiltins[] = {
    {"_CompEditSave", builtinCompEditSave, 3, 3, ""},
    {"_CompEditExtInclude", builtinCompEditExtInclude, 0, 0, ""},
    {"_CompEditPerm", builtinCompEditPerm, 0, 0, ""},
    {"", nullptr, 0, 0, nullptr},
};
