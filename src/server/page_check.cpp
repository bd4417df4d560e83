#include "server/page_check.h"

#include <algorithm>
#include <filesystem>

#include "builtins/families.h"
#include "codegen/page_compile.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/general.h"
#include "core/messages.h"
#include "core/positions.h"
#include "debug/tree_children.h"
#include "frontend/calls.h"
#include "server/context_setup.h"

namespace {

// The check under way: the fatal observer has only the context to go by, and
// one thread checks one page at a time.
thread_local PageCheck *collecting = nullptr;
thread_local const std::string *checkedPage = nullptr; // where a message without a file belongs

// An include found along the path may be named through "..": as the page
// it is when checked itself.
std::string normalFileName(const char *name) {
  return name[0] == '/' ? std::filesystem::path(name).lexically_normal().string() : name;
}

void collect(const RequestContext &ctx, Position pos, CheckSeverity severity, std::string_view text,
             const char *info, std::int32_t code = 0) {
  collecting->messages.push_back(positionedMessage(ctx, *checkedPage, pos, severity, text, info, code));
}

bool collectStoredMessages(RequestContext &ctx) { return takeStoredMessages(ctx, *checkedPage, collecting->messages); }

void afterCompilation(RequestContext &ctx, const std::string &source, bool compiled) {
  if (collectStoredMessages(ctx) || compiled) return;
  collecting->messages.push_back({source, 0, 0, CheckSeverity::Error, "cannot be opened"});
}

// A fatal message ends the compilation: the messages before it come first.
void collectFatal(RequestContext &ctx, const char *text, Position pos, const char *info) {
  collectStoredMessages(ctx);
  collect(ctx, pos, CheckSeverity::Error, text ? text : "", info);
}

void ignoreFatal(RequestContext &, const char *, Position, const char *) {}

// The calls of built-ins that set the head in the page's main code outside
// every definition: they run after the head was sent. What a definition
// does depends on where it is called from, so its body is left alone.
void walkMainCode(RequestContext &ctx, Node *n);
void walkMainList(RequestContext &ctx, Node *n) {
  for (; n; n = n->next) walkMainCode(ctx, n);
}
void walkMainCode(RequestContext &ctx, Node *n) {
  if (!n || n->kind == TKdef || n->kind == TKdefenv || n->kind == TKclass || n->kind == TKclassinit) return;
  if (isUserCall(n->kind)) {
    auto *call = reinterpret_cast<UserCallNode *>(n);
    walkMainList(ctx, call->args);
    walkMainList(ctx, call->body);
    return;
  }
  if (n->kind == TKcall) {
    auto *call = reinterpret_cast<CallNode *>(n);
    const char *name = identText(ctx, call->function);
    if (call->builtin && setsResponseHead(name))
      collect(ctx, n->pos, CheckSeverity::Warning,
              std::string(name) + " in the main code has no effect: the response head is sent before the main "
                                  "code runs; call it in the _Init of a class the page uses",
              nullptr);
  }
  forEachChild(n, [&](Node *child, ChildKind kind) {
    if (kind == ChildKind::List) walkMainList(ctx, child);
    else walkMainCode(ctx, child);
  });
}

// Parses the page once more for its tree; what that parse says the
// compilation has said already.
void warnOfLateHeads(RequestContext &ctx, const CheckRequest &request) {
  ctx.errors->fatalObserver = ignoreFatal;
  try {
    if (Node *tree = parsePageSource(ctx, request.page, SourceMarks::Off, request.text)) walkMainList(ctx, tree);
  } catch (const RequestAborted &) {
  }
  ctx.errors->messageHead = ctx.errors->messageTail = nullptr;
}

} // namespace

CheckMessage positionedMessage(const RequestContext &ctx, const std::string &page, Position pos,
                               CheckSeverity severity, std::string_view text, const char *info, std::int32_t code) {
  CheckMessage message;
  message.file = pos.file ? normalFileName(sourceFileName(ctx, pos.file)) : page;
  message.line = pos.line;
  message.column = pos.column;
  message.severity = severity;
  message.text = oneLine(std::string(text) + (info ? info : ""));
  message.code = code;
  return message;
}

bool takeStoredMessages(RequestContext &ctx, const std::string &page, std::vector<CheckMessage> &messages) {
  ErrorState &state = *ctx.errors;
  bool any = false;
  for (const Message *m = state.messageHead; m; m = m->next) {
    if (m->form > kTextMessageWithInfo) continue;
    bool coded = m->form == kCodedMessage || m->form == kCodedMessageWithInfo;
    CheckSeverity severity =
        m->messageClass == static_cast<int>(MessageClass::Error) ? CheckSeverity::Error : CheckSeverity::Warning;
    messages.push_back(positionedMessage(ctx, page, m->pos, severity, coded ? messageCodeText(ctx, m->code) : m->text,
                                         m->info, coded ? m->code : 0));
    any = true;
  }
  state.messageHead = state.messageTail = nullptr;
  return any;
}

bool configureForTool(RequestContext &ctx, const std::string &home, const std::string &page, PageCheck &check) {
  ToolConfiguration found = loadToolConfiguration(home, page);
  check.origin = found.origin;
  check.configurationLog = std::move(found.load.log);
  ctx.page.programPath = found.programPath;
  Configuration &config = ctx.page.configuration = std::move(found.load.config);
  // A format error names its file and line; the complaints below come from
  // a local file, the last one merged.
  if (found.load.error) check.complaint = found.load.error->logText;
  else if (!config.on(Option::Includeall) && config.includePathComplaint)
    check.complaint = *config.includePathComplaint + " (" + config.fileName + ")";
  else if (config.overrideComplaint) check.complaint = *config.overrideComplaint + " (" + config.fileName + ")";
  if (!check.complaint.empty()) {
    check.complaint = oneLine(check.complaint);
    return false;
  }
  // A check leaves no trace in the site's error log or debug directory.
  config[Option::Errorlog] = OptionValue{};
  config[Option::Debugdir] = OptionValue{};
  ctx.env->configuration = &config;
  ctx.page.includeAll = config.on(Option::Includeall);
  return true;
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    out += "; ";
    while (i + 1 < text.size() && text[i + 1] == '\t') ++i;
  }
  return out;
}

bool dependsOnIncluders(const CheckMessage &message) {
  return !message.code && message.text.starts_with(kUndefinedFunction);
}

bool standsInIncluders(const CheckMessage &message, const std::vector<const PageCheck *> &includers) {
  if (!dependsOnIncluders(message)) return true;
  return std::all_of(includers.begin(), includers.end(), [&](const PageCheck *check) {
    return std::any_of(check->messages.begin(), check->messages.end(), [&](const CheckMessage &m) {
      return m.file == message.file && m.text == message.text;
    });
  });
}

std::vector<const PageCheck *> includersOf(const std::string &file, const std::vector<const PageCheck *> &checks) {
  std::vector<const PageCheck *> found;
  for (const PageCheck *check : checks)
    if (std::find(check->includes.begin(), check->includes.end(), file) != check->includes.end())
      found.push_back(check);
  return found;
}

std::vector<std::string> pagesBelow(const std::string &directory, std::vector<std::string> *skipped) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && fs::exists(it->path() / kSkipMark, error)) {
      if (skipped) skipped->push_back(it->path().string());
      it.disable_recursion_pending();
    } else if (it->is_regular_file(error) && equalsIgnoringCase(it->path().extension().string(), ".kvx")) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

PageCheck checkPage(const CheckRequest &request, const std::function<void(RequestContext &)> &inspect) {
  PageCheck check;
  collecting = &check;
  checkedPage = &request.page;
  auto ctx = createContext();
  // No client: whatever an error page would send goes nowhere.
  ctx->env->clientGone = true;
  ctx->errors->fatalObserver = collectFatal;
  ctx->page.pageFile = request.page;
  bool configured = false;
  try {
    configured = configureForTool(*ctx, request.home, request.page, check);
    if (!configured) check.verdict = CheckVerdict::ConfigurationError;
    else if (compilePage(*ctx, request.page, request.output, afterCompilation, request.text))
      check.verdict = CheckVerdict::Clean;
  } catch (const RequestAborted &) {
    // The fatal message is in the check.
  }
  for (std::size_t n = 1; n <= ctx->sources->count; ++n)
    if (const SourceFile *source = sourceFile(*ctx, static_cast<std::uint16_t>(n)); source->includeName)
      check.includes.push_back(normalFileName(source->fileName));
  // A warning only: the page runs as it is.
  if (configured) warnOfLateHeads(*ctx, request);
  if (configured && inspect) {
    ctx->errors->fatalObserver = ignoreFatal;
    try {
      inspect(*ctx);
    } catch (const RequestAborted &) {
    }
  }
  destroyContext(std::move(ctx));
  collecting = nullptr;
  checkedPage = nullptr;
  return check;
}
