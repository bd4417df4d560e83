#include "debug/development_pages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "codegen/page_compile.h"
#include "config/ini_file.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/fixed_answers.h"
#include "core/messages.h"
#include "core/pool.h"
#include "debug/debug_window.h"
#include "debug/edit_permission.h"
#include "debug/message_frame.h"
#include "debug/request_profile.h"
#include "debug/source_display.h"
#include "debug/source_edit.h"
#include "frontend/definitions.h"
#include "frontend/search_path.h"
#include "interp/dynamic_include.h"
#include "interp/frame.h"

namespace {

constexpr char kComponentEditorPage[] = "/korvex.kvx";
// One more than the 11 characters of kComponentEditorPage, so a path that consists of nothing but
// that name is not taken for the editor's page.
constexpr std::size_t kComponentEditorPathLength = 12;
constexpr std::size_t kCopyPiece = 1024;

// The String of a form field, copied into the pool; null otherwise.
const char *stringField(RequestContext &ctx, std::string_view name) {
  const Value *v = formField(ctx, name);
  if (!v || v->type != ValueType::String) return nullptr;
  auto *text = static_cast<char *>(poolAlloc(ctx, v->length + 1));
  // An empty String may have no bytes at all, and memcpy must not be given a null pointer even for
  // length 0.
  if (v->length) std::memcpy(text, v->bytes, v->length);
  text[v->length] = '\0';
  return text;
}

// kcomplevel of the cookies, as a decimal number; 0 without it.
int cookieComponentLevel(RequestContext &ctx) {
  const Value *cookies = formField(ctx, "_cookie");
  if (!cookies || cookies->type != ValueType::Tuple || !cookies->tuple) return 0;
  Ident name = findIdent(ctx, "kcomplevel", 10);
  const Field *level = name == kNoIdent ? nullptr : findField(cookies->tuple, name);
  if (!level || level->value.type != ValueType::String || !level->value.bytes) return 0;
  // The value carries a length, while atoi reads up to a NUL, so it works on a terminated copy.
  // Text that is not a number gives 0.
  return std::atoi(std::string(level->value.bytes, level->value.length).c_str());
}

bool is(const char *field, std::string_view value) { return field && value == field; }

int decimal(const char *text) { return text ? std::atoi(text) : 0; }

void readDevelopmentFields(RequestContext &ctx) {
  auto *fields = poolNew<DevelopmentFields>(ctx);
  *fields = DevelopmentFields{stringField(ctx, "$debug"), stringField(ctx, "$file"),   stringField(ctx, "$line"),
                             stringField(ctx, "$column"), stringField(ctx, "$marker"), stringField(ctx, "$id"),
                             stringField(ctx, "$format"), stringField(ctx, "t"),
                             formField(ctx, "$ppdebug") != nullptr};
  ctx.errors->development = fields;
}

// Answers the client with a text and ends the request.
[[noreturn]] void refuse(RequestContext &ctx, const char *text) {
  // The head has to go out before the text, and the client sink is chosen so that the text reaches
  // the client wherever output went before. abortRequest throws, so callers need no return after
  // this.
  noteAccess(ctx, AccessNote::Error);
  sendResponseHead(ctx);
  useClientSink(ctx);
  sinkPutString(ctx, text);
  abortRequest(ctx, "No edit permission");
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The component editor's pages live in `compeditdir` and run with the
// editor's include path, not secure and without the site's library.
bool componentEditorPage(RequestContext &ctx, std::string &pagePath) {
  Configuration &config = ctx.page.configuration;
  std::string_view dir = *config.text(Option::Compeditdir);
  const char *t = developmentFields(ctx).t;
  if (t) {
    if (auto complaint = includeNameComplaint(config, t))
      addTextMessageWithInfo(ctx, complaint->data(), MessageClass::Fatal, kNoPosition, InfoClass::Text, t);
    if (!debuggingAllowed(ctx)) t = nullptr;
  }
  std::string page = std::string(dir) + (t ? std::string("/") + t : std::string(kComponentEditorPage));
  Configuration editor = ctx.page.savedConfiguration;
  setOptionFromText(editor, Option::Secure, "off");
  editor[Option::Include] = OptionValue{true, std::string(editor.text(Option::Compeditpath).value_or("")), 0};
  editor[Option::Lib] = OptionValue{};
  ctx.page.configuration = std::move(editor);
  pagePath = page;
  // Preprocessing writes files beside the includes a field names: only for
  // a client that may debug, as on every other page.
  if (is(developmentFields(ctx).debug, "inc") && debuggingAllowed(ctx)) {
    preprocessPage(ctx, pagePath);
    return true;
  }
  return false;
}

// The development page the request asks for: $debug, or the page for
// editing for the FrontPage editor; null for none (an unknown $debug runs
// the page).
const char *requestedPage(RequestContext &ctx) {
  const char *debug = developmentFields(ctx).debug;
  if (!debug) {
    const Environment &env = *ctx.env;
    if (!env.userAgent || env.userAgent->find("FrontPage") == std::string_view::npos) return nullptr;
    return "wy";
  }
  for (const char *known : {"pp", "wy", "inc", "em"})
    if (is(debug, known)) return debug;
  return nullptr;
}

// The debug window's error file of an earlier request of this page.
void sendDebugWindowErrors(RequestContext &ctx, const std::string &pagePath) {
  const char *id = developmentFields(ctx).id;
  sendResponseHead(ctx);
  // The id becomes part of a file path, so only digits pass: for 12a strspn gives 2 against a
  // length of 3. The head is already out by then, and the client gets an empty body.
  if (!id || !*id || std::strspn(id, "0123456789") != std::strlen(id)) return;
  std::size_t slash = pagePath.rfind('/');
  std::string name = slash == std::string::npos ? pagePath : pagePath.substr(slash + 1);
  std::ifstream in(debugWindowErrorPath(ctx, id, name), std::ios::binary);
  OutputSink saved = saveSink(ctx);
  useClientSink(ctx);
  // The last read usually fails for want of a full piece but still delivers bytes, hence the
  // gcount test: 1500 bytes arrive as 1024 and then 476.
  char piece[kCopyPiece];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) sinkWrite(ctx, std::string_view(piece, in.gcount()));
  restoreSink(ctx, saved);
}

// Only unlinks the list. The messages themselves remain, which groupMessagesByFile needs when it
// links them again.
void emptyMessages(RequestContext &ctx) { ctx.errors->messageHead = ctx.errors->messageTail = nullptr; }

// $file by itself, searched along the include path; null when it is not
// found. `file` becomes the path found.
Node *parseOtherFile(RequestContext &ctx, std::string &file) {
  const Configuration &config = configurationInForce(ctx);
  if (auto complaint = includeNameComplaint(config, file))
    addTextMessageWithInfo(ctx, complaint->data(), MessageClass::Fatal, kNoPosition, InfoClass::Text, file.c_str());
  SearchResult found = searchPath(config.text(Option::Include).value_or(""), file);
  if (found.status != SearchStatus::Found) return nullptr;
  file = found.path;
  return parsePageSource(ctx, file, SourceMarks::On);
}

// A missing line or column field becomes 0.
DisplayTarget displayTarget(RequestContext &ctx) {
  const DevelopmentFields &f = developmentFields(ctx);
  return {decimal(f.line), decimal(f.column), f.positionData};
}

void sourceDisplay(RequestContext &ctx, const std::string &pagePath) {
  sendResponseHead(ctx);
  useClientSink(ctx);
  const char *fileField = developmentFields(ctx).file;
  // The file is read from the path found; it is shown under the name asked for.
  std::string displayed = fileField ? fileField : pagePath;
  Node *tree = parsePageSource(ctx, pagePath, SourceMarks::On);
  if (tree && !compiledClean(ctx)) showSyntaxErrors(ctx, pagePath);
  if (tree && fileField && sourceFileNumber(ctx, displayed) == 0) {
    emptyMessages(ctx);
    tree = parseOtherFile(ctx, displayed);
    if (tree && !compiledClean(ctx)) showSyntaxErrors(ctx, pagePath);
  }
  if (!tree || !compiledClean(ctx)) return;
  sortMessages(ctx);
  sinkPutString(ctx, "<html>\n");
  writeSourceHead(ctx, pagePath);
  sinkPutString(ctx, "<h1> k<i>or</i>vex Source Display</h1>\n");
  SourceDisplay display(ctx, displayTarget(ctx));
  display.displayFile(tree, displayed, fileField ? fileField : "");
}

void pageForEditing(RequestContext &ctx, const std::string &pagePath) {
  // The option and the editor switch are set before the parse, which has to run with both in
  // force. When there is no tree the client receives only the head.
  setOptionFromText(ctx.page.configuration, Option::Message, "off");
  sendResponseHead(ctx);
  useClientSink(ctx);
  ctx.definitions->editorSwitch = true;
  Node *tree = parsePageSource(ctx, pagePath, SourceMarks::On);
  sortMessages(ctx);
  if (tree) editFile(ctx, pagePath, chooseMarker(ctx, developmentFields(ctx).marker));
}

// The messages of each file together, in the order the files first appear;
// marks are dropped.
void groupMessagesByFile(RequestContext &ctx) {
  // Works on a vector of pointers and then relinks the same messages. With messages from files 3,
  // 1, 3, 2 the order of files is 3, 1, 2 and the list becomes 3, 3, 1, 2; the stable sort keeps
  // the order within a file.
  std::vector<Message *> messages;
  for (Message *m = ctx.errors->messageHead; m; m = m->next)
    if (m->form <= kTextMessageWithInfo) messages.push_back(m);
  std::vector<std::uint16_t> files;
  for (const Message *m : messages)
    if (std::find(files.begin(), files.end(), m->pos.file) == files.end()) files.push_back(m->pos.file);
  std::stable_sort(messages.begin(), messages.end(), [&](const Message *a, const Message *b) {
    return std::find(files.begin(), files.end(), a->pos.file) < std::find(files.begin(), files.end(), b->pos.file);
  });
  emptyMessages(ctx);
  for (Message *m : messages) {
    // The message still points to its old successor; without this the new tail could lead back
    // into the list and make it endless.
    m->next = nullptr;
    if (ctx.errors->messageTail) ctx.errors->messageTail->next = m;
    else ctx.errors->messageHead = m;
    ctx.errors->messageTail = m;
  }
}

} // namespace

// Before the fields have been read, callers get a shared empty set, so the reference can always be
// used.
const DevelopmentFields &developmentFields(RequestContext &ctx) {
  static const DevelopmentFields none{};
  return ctx.errors->development ? *ctx.errors->development : none;
}

bool namesComponentEditor(std::string_view pagePath) {
  return pagePath.size() >= kComponentEditorPathLength && endsWith(pagePath, kComponentEditorPage);
}

int handleDevelopmentRequest(RequestContext &ctx, std::string &pagePath) {
  ErrorState &errors = *ctx.errors;
  errors.itemMode = false;
  readDevelopmentFields(ctx);
  errors.componentLevel = cookieComponentLevel(ctx);
  ctx.page.savedConfiguration = ctx.page.configuration;
  ctx.env->savedConfiguration = &ctx.page.savedConfiguration;
  // Decided now, while the identifiers of the form input (the debug cookie)
  // hold: a compilation later in the request renumbers them.
  if (!debuggingAllowed(ctx)) errors.componentLevel = 0;
  // A production front end serves pages only.
  if (!ctx.env->developmentRequests) {
    errors.componentLevel = 0;
    return 0;
  }

  if (namesComponentEditor(pagePath)) {
    if (!ctx.page.configuration.text(Option::Compeditdir)) return 0;
    if (!ctx.env->developmentRefusal.empty()) return answerForbidden(ctx, ctx.env->developmentRefusal);
    return componentEditorPage(ctx, pagePath) ? 200 : 0;
  }

  const Configuration &config = ctx.page.configuration;
  int permission = config.number(Option::Editpermission);
  if (errors.componentLevel > 0 && permission != kUnsetNumber && permission != 0)
    writeEditPermission(ctx, pagePath);

  if (const char *asked = developmentFields(ctx).debug)
    if (int status = answerProfileRequest(ctx, asked)) return status;
  profileForDebugClient(ctx);
  const char *debug = requestedPage(ctx);
  if (!debug) return 0;
  if (!ctx.env->developmentRefusal.empty()) return answerForbidden(ctx, ctx.env->developmentRefusal);
  // The debug window's error file shows page data of an earlier request: an
  // edit permission does not open it. The page runs, as for a request
  // without $debug, so nothing tells whether the file exists.
  if (is(debug, "em") && !debuggingAllowed(ctx)) return 0;
  if (!debuggingAllowed(ctx)) {
    std::string user;
    if (!checkEditPermission(config, pagePath, ctx.env->clientAddress, user)) {
      if (is(debug, "wy")) refuse(ctx, kNoEditPermission);
      if (is(debug, "pp")) refuse(ctx, kNoViewPermission);
      return 0;
    }
  }
  if (is(debug, "inc")) {
    preprocessPage(ctx, pagePath);
    return 200;
  }
  if (is(debug, "pp")) {
    sourceDisplay(ctx, pagePath);
    return 200;
  }
  if (is(debug, "wy")) {
    pageForEditing(ctx, pagePath);
    return 200;
  }
  sendDebugWindowErrors(ctx, pagePath);
  return 200;
}

namespace {

// The error log's line: where the first message points.
std::string syntaxErrorsLine(RequestContext &ctx) {
  for (const Message *m = ctx.errors->messageHead; m; m = m->next)
    if (m->pos.file)
      return "Syntax errors, the first in " + std::string(sourceFileName(ctx, m->pos.file)) + " " +
             std::to_string(m->pos.line) + "/" + std::to_string(m->pos.column);
  return "Syntax errors";
}

} // namespace

void showSyntaxErrors(RequestContext &ctx, const std::string &pagePath) {
  const std::string logLine = syntaxErrorsLine(ctx);
  noteAccess(ctx, AccessNote::Error);
  setSourceMarking(ctx, true);
  // The page cannot run until its source is mended.
  sendErrorHead(ctx, "HTTP/1.0 503 Service Temporarily Unavailable\r\n");
  useClientSink(ctx);
  if (!debuggingAllowed(ctx)) {
    messageFrameBegin(ctx);
    sinkPutString(ctx, kOfflinePage);
    messageFrameEnd(ctx);
    abortRequest(ctx, "%s", logLine.c_str());
  }
  groupMessagesByFile(ctx);
  // The files that have messages, before the list is emptied.
  std::vector<std::string> files;
  for (const Message *m = ctx.errors->messageHead; m; m = m->next) {
    const char *name = sourceFileName(ctx, m->pos.file);
    if (m->pos.file && std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
  }
  sinkPutString(ctx, "<html></table></table></table>");
  writeSourceHead(ctx, pagePath);
  sinkPutString(ctx, "<h1> k<i>or</i>vex Syntax Errors Found</h1>\n");
  sinkPutString(ctx, "<a href=\"#msg1\"><i><font color=\"green\">First Error Message</font></i></a><p>\n");
  printMessages(ctx);

  emptyMessages(ctx);
  DisplayTarget target;
  target.positionData = developmentFields(ctx).positionData;
  Node *tree = parsePageSource(ctx, pagePath, SourceMarks::On);
  sortMessages(ctx);
  std::vector<std::string> shown;
  SourceDisplay display(ctx, target);
  auto show = [&](const std::string &file) {
    if (file.empty() || file[0] == '*' || std::find(shown.begin(), shown.end(), file) != shown.end()) return;
    shown.push_back(file);
    display.displayFile(tree, file);
  };
  if (const char *file = developmentFields(ctx).file) show(file);
  show(pagePath);
  for (const std::string &file : files) show(file);
  display.writeLastAnchor();
  sinkPutString(ctx, "<i><font color=\"green\">No More Error Messages</font></i></a><p>\n");
  abortRequest(ctx, "%s", logLine.c_str());
}

void writeSourceHead(RequestContext &ctx, const std::string &title) {
  sinkPutString(ctx, "<head><title>korvex - Source ");
  // The title is a path, so it is escaped for HTML.
  writeHtml(ctx, title.c_str(), Escaping::On);
  sinkPutString(ctx, " </title>\n");
  if (ctx.errors->componentLevel > 0) {
    sinkPutString(ctx,
                  "<script language=\"javascript\">\n<!--\nvar line=0; var filename;\n\n"
                  "var yh = open('','korvexcontrol','resizable' );\n"
                  "if (yh.showonload+''=='undefined'){document.cookie='kcomplevel='+0+'; path=/';"
                  "document.location=document.location; }\n"
                  "yh.spw=window;"
                  "function lnr(line){\n"
                  "   lines=''+line; if (line<10) document.write('&nbsp;'); if (line<100) document.write('&nbsp;')\n"
                  "   bg=line; end=line+50; if (bg<1) bg=1;\n"
                  "   document.write('<a href=\"',yh.siteuri,'/korvex.kvx?t=compedit.kvx&name='+filename+'&pos='+bg+"
                  "'S1e'+end+'E0['+filename+'&SouEdit=SouEdit\" target=\"conbody\">'+line+'</a>  ');\n"
                  "}\n"
                  "function ldef(line,end){\n"
                  "   end=end+1; bg=line; if (bg<1) bg=1;\n"
                  "   document.write('<a href=\"',yh.siteuri,'/korvex.kvx?t=compedit.kvx&name='+filename+'&pos='+bg+"
                  "'S1e'+end+'E0['+filename+'&SouEdit=SouEdit\" target=\"conbody\">');\n"
                  "}\n"
                  "//-->\n</script></head>\n");
  }
  sinkPutString(ctx, "<body bgcolor=#ffffff link=#800080>\n");
}
