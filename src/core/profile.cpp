#include "core/profile.h"

#include <fstream>
#include <memory>

#include "core/context.h"
#include "core/general.h"
#include "core/pool.h"

namespace {

constexpr std::string_view kHeadEnd = "\n\r\n";

// The answer's bytes as they leave: the head's end found, the rest counted.
void countAnswer(Profile &p, const char *bytes, size_t length) {
  p.answerBytes += length;
  for (size_t i = 0; i < length && !p.headEnded; ++i) {
    p.head += bytes[i];
    if (bytes[i] == kHeadEnd[p.headEndMatched]) ++p.headEndMatched;
    else p.headEndMatched = bytes[i] == '\n' ? 1 : 0;
    p.headEnded = p.headEndMatched == 3;
  }
}

// Calls the front end's own send with the environment as it expects it.
long passOn(Environment &env, Profile &p, const char *bytes, size_t length) {
  auto own = env.send;
  env.send = p.send;
  env.sendTarget = p.sendTarget;
  long sent = p.send(env, bytes, length);
  env.send = own;
  env.sendTarget = &p;
  return sent;
}

long profiledSend(Environment &env, const char *bytes, size_t length) {
  Profile &p = *static_cast<Profile *>(env.sendTarget);
  if (p.holding) {
    countAnswer(p, bytes, length);
    p.held.append(bytes, length);
    return static_cast<long>(length);
  }
  long sent = passOn(env, p, bytes, length);
  if (sent > 0) countAnswer(p, bytes, static_cast<size_t>(sent));
  return sent;
}

// The value of the head's Content-Length field made `length`; the head as
// it was without one.
std::string withContentLength(std::string_view head, std::size_t length) {
  std::string out;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    end = end == std::string_view::npos ? head.size() : end + 1;
    std::string_view line = head.substr(at, end - at);
    if (line.size() > 15 && equalsIgnoringCase(line.substr(0, 15), "Content-Length:"))
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    else
      out += line;
    at = end;
  }
  return out;
}

void sendWhole(Environment &env, Profile &p, std::string_view bytes) {
  while (!bytes.empty()) {
    long sent = passOn(env, p, bytes.data(), bytes.size());
    if (sent <= 0) return; // the client is gone; the request is over anyway
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

std::uint32_t addNode(Profile &p, ProfileKind kind, const void *key, std::uint32_t parent) {
  p.nodes.push_back(ProfileNode{key, kind, parent, {}, {}, 0, 0, 0, {}, 0});
  return static_cast<std::uint32_t>(p.nodes.size() - 1);
}

constexpr std::uint32_t kNoNode = UINT32_MAX;

// The child of `parent` for the callee, searched from the one found last
// (a loop calls the same few again and again); made when there is none and
// the tree has room.
std::uint32_t childFor(Profile &p, std::uint32_t parent, ProfileKind kind, const void *key, bool &made) {
  ProfileNode &node = p.nodes[parent];
  std::size_t n = node.children.size();
  for (std::size_t i = 0, at = node.lastHit; i < n; ++i, at = at + 1 == n ? 0 : at + 1) {
    const ProfileNode &child = p.nodes[node.children[at]];
    if (child.key == key) {
      node.lastHit = static_cast<std::uint32_t>(at);
      return node.children[at];
    }
  }
  if (p.nodes.size() >= kProfileMaxNodes) return kNoNode;
  made = true;
  std::uint32_t child = addNode(p, kind, key, parent);
  ProfileNode &again = p.nodes[parent]; // the vector may have moved
  again.lastHit = static_cast<std::uint32_t>(again.children.size());
  again.children.push_back(child);
  return child;
}

} // namespace

std::uint64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

// The counter runs at one rate whatever the processor's frequency and
// state, and on every core alike.
bool constantCounter() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.starts_with("flags"))
      return line.find(" constant_tsc") != std::string::npos && line.find(" nonstop_tsc") != std::string::npos;
  return false;
}

ProfileClockRate measureRate() {
#if !defined(__x86_64__) && !defined(__i386__)
  return {0, 0, 0};
#else
  if (!constantCounter()) return {0, 0, 0};
  std::uint64_t ns0 = monotonicNs(), tick0 = __builtin_ia32_rdtsc(), ns1;
  do ns1 = monotonicNs();
  while (ns1 - ns0 < 5'000'000);
  std::uint64_t tick1 = __builtin_ia32_rdtsc();
  if (tick1 <= tick0) return {0, 0, 0};
  return {static_cast<double>(ns1 - ns0) / static_cast<double>(tick1 - tick0), tick1, ns1};
#endif
}

} // namespace

const ProfileClockRate &profileClockRate() {
  static const ProfileClockRate rate = measureRate();
  return rate;
}

const char *profileKindName(ProfileKind kind) {
  static constexpr const char *kNames[] = {"page", "def", "method", "environment", "builtin", "include"};
  return kNames[static_cast<int>(kind)];
}

void startProfile(RequestContext &ctx, std::uint64_t startNs, ProfileToolbar toolbar) {
  if (Profile *running = ctx.profile.get()) {
    if (toolbar == ProfileToolbar::On && running->answerBytes == 0) running->toolbar = toolbar;
    running->holding = running->toolbar == ProfileToolbar::On;
    return;
  }
  auto p = std::make_unique<Profile>();
  p->startNs = startNs;
  p->toolbar = toolbar;
  p->holding = toolbar == ProfileToolbar::On;
  p->nodes.reserve(64);
  addNode(*p, ProfileKind::Page, nullptr, 0);
  p->nodes[0].count = 1;
  p->open.push_back(0);
  p->since.push_back(startNs);
  Environment &env = *ctx.env;
  p->send = env.send;
  p->sendTarget = env.sendTarget;
  env.send = profiledSend;
  env.sendTarget = p.get();
  // A static file's end is copied through the sink, so that it passes here.
  env.sendFile = nullptr;
  ctx.profile = std::move(p);
}

void stopProfile(RequestContext &ctx) {
  Profile &p = *ctx.profile;
  if (p.endNs) return;
  while (p.beyondLimits) profileLeave(p);
  while (p.open.size() > 1) profileLeave(p);
  p.endNs = profileClock();
  p.nodes[0].totalNs = p.endNs - p.startNs;
  p.peakMemoryBytes = ctx.pool ? poolBytes(ctx) : 0;
}

void releaseHeldAnswer(RequestContext &ctx, std::string_view insert, std::size_t at) {
  Profile &p = *ctx.profile;
  Environment &env = *ctx.env;
  std::string held = std::move(p.held);
  p.holding = false;
  if (!insert.empty()) {
    std::size_t headBytes = std::min(p.head.size(), held.size());
    std::string_view head = std::string_view(held).substr(0, headBytes);
    std::string body = held.substr(headBytes);
    body.insert(std::min(at, body.size()), insert);
    held = withContentLength(head, body.size()) + body;
  }
  if (!env.clientGone) sendWhole(env, p, held);
  env.send = p.send;
  env.sendTarget = p.sendTarget;
}

bool profileEnter(Profile &p, ProfileKind kind, const void *key) {
  std::uint64_t now = profileClock();
  bool made = false;
  std::uint32_t node = p.beyondLimits || p.open.size() >= kProfileMaxDepth
                           ? kNoNode
                           : childFor(p, p.open.back(), kind, key, made);
  if (node == kNoNode) {
    // Counted in the deepest node reached: its self time holds the call's.
    ++p.beyondLimits;
    p.truncated = true;
    return false;
  }
  ++p.nodes[node].count;
  p.open.push_back(node);
  p.since.push_back(now);
  return made;
}

void profileDescribe(Profile &p, ProfileKind kind, std::string name, std::string file, int line) {
  ProfileNode &node = p.nodes[p.open.back()];
  node.kind = kind;
  node.name = std::move(name);
  node.file = std::move(file);
  node.line = line;
}

void profileLeave(Profile &p) {
  if (p.beyondLimits) {
    --p.beyondLimits;
    return;
  }
  if (p.open.size() <= 1) return;
  p.nodes[p.open.back()].totalNs += profileClock() - p.since.back();
  p.open.pop_back();
  p.since.pop_back();
}

const void *profileIncludeKey(Profile &p, std::string_view file) {
  for (const auto &key : p.includeKeys)
    if (*key == file) return key.get();
  p.includeKeys.push_back(std::make_unique<std::string>(file));
  return p.includeKeys.back().get();
}

void profileFileTime(std::vector<ProfileTimedFile> &list, std::string_view file, std::uint64_t startNs) {
  list.push_back({std::string(file), profileClock() - startNs});
}

std::size_t profileOutputBytes(const Profile &p) { return p.answerBytes - p.head.size(); }

std::uint64_t profileSelfNs(const Profile &p, const ProfileNode &node) {
  std::uint64_t children = 0;
  for (std::uint32_t child : node.children) children += p.nodes[child].totalNs;
  return children < node.totalNs ? node.totalNs - children : 0;
}
