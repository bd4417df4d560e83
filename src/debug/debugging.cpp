// Whether the client may see error details: decided at the first question
// and kept for the request.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/general.h"
#include "core/tickets.h"
#include "debug/fatal.h"
#include "interp/frame.h"

namespace {

// Takes the codes of getaddrinfo, not errno values. EAI_NODATA is tested for because not every
// platform defines it.
const char *lookUpErrorText(int error) {
  switch (error) {
  case EAI_NONAME: return "host not found";
  case EAI_AGAIN: return "temporary error. Try again";
  case EAI_FAIL: return "unexpected server failure. Non-recoverable error";
#ifdef EAI_NODATA
  case EAI_NODATA: return "requested name is valid but does not have an IP address";
#endif
  default: return "unknown error code returned";
  }
}

// One of the addresses the machine's own host name resolves to.
bool isOwnAddress(RequestContext &ctx, const std::string &address) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) {
    writeErrorLog(ctx, std::string("gethostname: ") + lookUpErrorText(0));
    return false;
  }
  // POSIX does not say whether a name cut to the buffer's size is terminated.
  host[sizeof host - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (int error = getaddrinfo(host, nullptr, &hints, &found); error != 0) {
    writeErrorLog(ctx, std::string("gethostbyname: ") + lookUpErrorText(error));
    return false;
  }
  bool own = false;
  // The comparison is between texts, so the client address must be spelled the way inet_ntop
  // writes it. The loop stops at the first match, and the list is freed on either outcome.
  for (addrinfo *a = found; a && !own; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void *raw = a->ai_family == AF_INET
                          ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr)
                          : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
    own = inet_ntop(a->ai_family, raw, text, sizeof text) && address == text;
  }
  freeaddrinfo(found);
  return own;
}

bool addressAllowed(RequestContext &ctx, std::string_view list) {
  const std::string &address = ctx.env->clientAddress;
  if (address.empty()) return false;
  if (listContains(list, address) || listContains(list, "*insecure*")) return true;
  if (!listContains(list, "localhost")) return false;
  return address == "127.0.0.1" || isOwnAddress(ctx, address);
}

// The field of that name in a tuple value; null when there is none.
const Field *namedField(const RequestContext &ctx, const Value &tuple, std::string_view name) {
  Ident ident = findIdent(ctx, name.data(), name.size());
  if (tuple.type != ValueType::Tuple || ident == kNoIdent) return nullptr;
  return findField(tuple.tuple, ident);
}

// The String of the cookie `debug` in the form input.
std::optional<std::string_view> debugCookie(RequestContext &ctx) {
  // The form scope belongs to the interpreter state, so without one there is no cookie to read.
  // The result is a view of the cookie's own bytes, not a copy.
  if (!ctx.interp) return std::nullopt;
  const Field *cookies = namedField(ctx, interpState(ctx).formScope, "_cookie");
  const Field *debug = cookies ? namedField(ctx, cookies->value, "debug") : nullptr;
  if (!debug || debug->value.type != ValueType::String) return std::nullopt;
  return std::string_view(debug->value.bytes, debug->value.length);
}

constexpr int kDebugCookieHours = 12;
// A stamp this far ahead of the clock is another machine's clock, not a
// cookie made to last.
constexpr std::int64_t kClockSkewSeconds = 300;

// A ticket signed for the debug cookie alone, of the text "debug=...", made
// within the last `debugcookiehours`.
bool debugCookieValid(const Configuration &config, std::string_view cookie, std::string_view secret) {
  if (!checkTicket(cookie, secret, TicketUse::DebugCookie)) return false;
  std::optional<std::string_view> text = ticketText(cookie);
  std::optional<std::int64_t> stamp = ticketStamp(cookie);
  if (!text || !text->starts_with("debug=") || !stamp) return false;
  int hours = config.number(Option::Debugcookiehours);
  std::int64_t lifetime = 3600LL * (hours == kUnsetNumber ? kDebugCookieHours : hours);
  std::int64_t now = std::time(nullptr);
  return *stamp <= now + kClockSkewSeconds && now - *stamp < lifetime;
}

} // namespace

bool decideDebugging(RequestContext &ctx) {
  const Configuration *config = ctx.env->configuration;
  if (!config) return false;
  if (addressAllowed(ctx, config->text(Option::Debugip).value_or(""))) return true;
  const std::string &user = ctx.env->remoteUser;
  if (!user.empty() && listContains(config->text(Option::Debuguser).value_or(""), user)) return true;
  std::optional<std::string_view> secret = config->text(Option::Secret);
  std::optional<std::string_view> cookie = debugCookie(ctx);
  return secret && !secret->empty() && cookie && debugCookieValid(*config, *cookie, *secret);
}

