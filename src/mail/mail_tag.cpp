// <mail>: the tag's parameters by name and by position, the body collected
// from its content, and delivery over SMTP. Parameter values are texts: a
// Number becomes its text as in an expression, a Boolean, Tuple or Closure
// is the expression's type error. A text holding a carriage return or line
// feed is refused, since it would add header lines or SMTP commands.
#include <strings.h>
#include <unistd.h>

#include <iterator>
#include <ctime>

#include "codegen/code_bytes.h"
#include "codegen/instruction.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "interp/coerce.h"
#include "interp/handlers.h"
#include "mail/mail_message.h"
#include "mail/smtp_connection.h"
#include "mail/tags.h"

namespace {

constexpr char kUndefinedParameter[] = "Undefined variable or tuple field passed as parameter of mail tag";
constexpr char kTooManyPositional[] = "Too many positional parameters";
constexpr char kMissingRecipient[] = "Missing address of recipient";
constexpr char kLineBreakInParameter[] = "Line break in parameter of mail tag";
constexpr char kCmcNotSupported[] = "CMC is not supported! Cannot send mail!";
constexpr char kNoSender[] = "no sender for SMTP mail specified. Either specify a sender in the from parameter of the "
                             "mail tag or in the mailprofile configuration parameter";
constexpr char kNoServer[] = "no SMTP server specified in the mailservice configuration parameter";
constexpr std::size_t kMostHeloName = 200;

// The parameters in the order of their positions.
struct Parameter {
  const char *name;
  std::optional<std::string> MailParameters::*field;
};
constexpr Parameter kParameters[] = {
    {"subject", &MailParameters::subject}, {"from", &MailParameters::from},
    {"to", &MailParameters::to},           {"cc", &MailParameters::cc},
    {"bcc", &MailParameters::bcc},         {"service", &MailParameters::service},
    {"profile", &MailParameters::profile}, {"password", &MailParameters::password},
};
constexpr std::size_t kParameterCount = std::size(kParameters);

// The position of a parameter name; none for other names.
std::optional<std::size_t> parameterPosition(const char *name) {
  for (std::size_t i = 0; i < kParameterCount; ++i)
    if (name && strcasecmp(name, kParameters[i].name) == 0) return i;
  return std::nullopt;
}

std::optional<std::string> parameterText(RequestContext &ctx, const Value &v, const char *name) {
  if (v.type == ValueType::Null) return std::nullopt;
  Value text = coerce(ctx, v, ValueType::String);
  std::string s(text.bytes ? text.bytes : "", text.length);
  if (s.find_first_of("\r\n") != std::string::npos) runtimeErrorWithName(ctx, kLineBreakInParameter, name);
  return s;
}

// Step through the arguments once: positional ones fill the next position,
// named ones their parameter; names the tag does not know are ignored.
MailParameters mailParameters(Machine &m, const StackSlot *args, int count) {
  MailParameters p;
  std::size_t nextPosition = 0;
  for (int i = 0; i < count; ++i) {
    Ident ident = readU16(m.ip + 8 + 2 * i);
    std::optional<std::size_t> position;
    const char *name;
    if (ident == kNoIdent) {
      if (nextPosition >= kParameterCount) runtimeError(m.ctx, kTooManyPositional);
      position = nextPosition++;
      name = kParameters[*position].name;
    } else {
      name = identText(m.ctx, ident);
      position = parameterPosition(name);
    }
    const Value &v = args[i].value;
    if (v.type == ValueType::Error) runtimeErrorWithName(m.ctx, kUndefinedParameter, name ? name : "");
    if (position) p.*kParameters[*position].field = parameterText(m.ctx, v, name);
  }
  return p;
}

// The texts are plain; the server's replies and the addresses in them are
// shown as text.
[[noreturn]] void mailError(RequestContext &ctx, const std::string &text, Position pos) {
  const char *kept = poolStrdup(ctx, htmlEscaped(text).c_str());
  addTextMessage(ctx, kept, MessageClass::Fatal, pos);
  fatalError(ctx, kept, pos, nullptr);
}

std::string heloName() {
  char name[kMostHeloName + 1] = {};
  if (gethostname(name, kMostHeloName) != 0 || !name[0]) return "localhost";
  return name;
}

// A text option; "" when unset.
std::string optionText(const Configuration &config, Option o) { return std::string(config.text(o).value_or("")); }

void deliverBySmtp(RequestContext &ctx, const MailParameters &p, std::string_view body, Position pos) {
  const Configuration &config = configurationInForce(ctx);
  std::string sender = p.from && !p.from->empty() ? *p.from : optionText(config, Option::Mailprofile);
  if (sender.empty()) mailError(ctx, kNoSender, pos);
  std::string service = optionText(config, Option::Mailservice);
  if (service.empty()) mailError(ctx, kNoServer, pos);
  std::string text = messageText(p, sender, body, std::time(nullptr));

  SmtpConnection c;
  bool sent = smtpBegin(c, heloName(), service, sender, envelopeRecipients(p)) && smtpSendMessage(c, text);
  smtpQuit(c);
  smtpClose(c);
  if (!sent) mailError(ctx, c.errorText, pos);
}

} // namespace

// MAIL: the call layout with the tag's content as its body.
int handleMail(Machine &m) {
  std::uint32_t length = checkedLength(m);
  std::uint32_t bodyEnd = callBodyEnd(m.ip);
  if (bodyEnd <= length || bodyEnd > static_cast<std::uint32_t>(m.end - m.ip)) invalidToken(m);
  int count = callArgumentCount(m.ip);
  needSlots(m, count);
  StackSlot *args = m.stack.top - count + 1;
  RequestContext &ctx = m.ctx;
  Position pos = runPosition(ctx);

  MailParameters p = mailParameters(m, args, count);
  if (!p.to) runtimeError(ctx, kMissingRecipient);
  std::string body = collectText(m, m.ip + length, nullValue());
  if (configurationInForce(ctx).on(Option::Mailusemapi)) mailError(ctx, kCmcNotSupported, pos);
  deliverBySmtp(ctx, p, body, pos);

  m.stack.top = args - 1;
  m.ip += bodyEnd;
  return kContinue;
}

namespace {

// The tag's handler, timed in a profiled request.
template <Handler handler, const char *tag> int profiledTag(Machine &m) {
  Profile *p = m.ctx.profile.get();
  if (!p) return handler(m);
  Position pos = runPosition(m.ctx);
  std::uint64_t start = profileClock();
  int status = handler(m);
  const char *file = pos.file ? sourceFileName(m.ctx, pos.file) : nullptr;
  p->tags.push_back({tag, file ? file : "", pos.line, profileClock() - start});
  return status;
}

constexpr char kMailTag[] = "mail";
constexpr char kShellTag[] = "shell";

} // namespace

void installMailTags() {
  installHandler(Op::MAIL, profiledTag<handleMail, kMailTag>);
  installHandler(Op::SHELL, profiledTag<handleShell, kShellTag>);
  installHandler(Op::WRITEFILE, handleWritefile);
  installHandler(Op::WRITEFILE_MODE, handleWritefile);
}
