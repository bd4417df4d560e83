// The profile of one request: the call tree of the page's defs, methods,
// environments, built-ins and includes, its database statements, the
// includes read and pages compiled, session opens, mail and shell tags, and
// the request's totals. A request that is not profiled has no record
// (RequestContext::profile is null), so a recorder costs it one test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.h"

struct RequestContext;

// Nanoseconds of a monotonic clock. A call is timed twice, so the clock is
// the processor's time-stamp counter where it runs at a constant rate,
// scaled by a rate measured once per process; else CLOCK_MONOTONIC.
struct ProfileClockRate {
  double nsPerTick; // 0: the counter is not used
  std::uint64_t tickBase, nsBase;
};
const ProfileClockRate &profileClockRate();
std::uint64_t monotonicNs();

inline std::uint64_t profileClock() {
#if defined(__x86_64__) || defined(__i386__)
  const ProfileClockRate &rate = profileClockRate();
  if (rate.nsPerTick == 0) return monotonicNs();
  return rate.nsBase + static_cast<std::uint64_t>(static_cast<double>(__builtin_ia32_rdtsc() - rate.tickBase) *
                                                  rate.nsPerTick);
#else
  return monotonicNs();
#endif
}

enum class ProfileKind : std::uint8_t { Page, Def, Method, Environment, Builtin, Include };
const char *profileKindName(ProfileKind kind);

// Every call of one callee from one parent node. `key` tells callees apart
// cheaply (a procedure header, a built-in's record, an include's unit).
struct ProfileNode {
  const void *key;
  ProfileKind kind;
  std::uint32_t parent;
  std::string name, file;
  int line = 0;
  std::uint64_t count = 0, totalNs = 0;
  std::vector<std::uint32_t> children; // in the order of their first call
  std::uint32_t lastHit = 0;           // the child found last, where a search starts
};

struct ProfileStatement {
  std::string text;
  std::uint64_t ns = 0;
  long long rows = -1;
  std::string file;
  int line = 0;
  std::string dataSource;
  bool reused = false;
};

struct ProfileTimedFile {
  std::string file;
  std::uint64_t ns;
};

struct ProfileSession {
  std::string name;
  std::uint64_t ns, lockWaitNs;
};

struct ProfileTag {
  std::string tag, file;
  int line;
  std::uint64_t ns;
};

// Whether a debug client sees the profile in a panel of its HTML answer.
enum class ProfileToolbar : std::uint8_t { Off, On };

constexpr std::size_t kProfileMaxDepth = 256;
constexpr std::size_t kProfileMaxNodes = 20000;

struct Profile {
  std::uint64_t startNs = 0;
  std::uint64_t endNs = 0;
  std::vector<ProfileNode> nodes;   // [0] is the page
  std::vector<std::uint32_t> open;  // the nodes whose calls run, outermost first
  std::vector<std::uint64_t> since; // when each of them was entered
  std::size_t beyondLimits = 0;     // calls running that the tree has no room for
  bool truncated = false;
  std::vector<ProfileStatement> statements;
  std::vector<ProfileTimedFile> includes, compiles;
  std::vector<std::unique_ptr<std::string>> includeKeys; // the files included, one each
  std::vector<ProfileSession> sessions;
  std::uint64_t lockWaitNs = 0; // waited for session locks since the last session record
  std::vector<ProfileTag> tags;
  std::size_t peakMemoryBytes = 0;
  int status = 0;
  std::string contentType;

  // The answer's bytes on their way out: counted, and held back whole while
  // a toolbar may be put into them.
  ProfileToolbar toolbar = ProfileToolbar::Off;
  bool holding = false;
  long (*send)(Environment &env, const char *bytes, size_t length) = nullptr; // the front end's
  void *sendTarget = nullptr;
  std::string held;
  std::size_t answerBytes = 0;
  std::string head; // the answer's head, up to the LF CR LF that ends it
  int headEndMatched = 0;
  bool headEnded = false;
};

// Starts the profile of the request, timed from `startNs`, and puts it
// between the request's output and its front end. A request profiled
// already gets the toolbar when nothing of its answer has left yet.
void startProfile(RequestContext &ctx, std::uint64_t startNs, ProfileToolbar toolbar);
// Ends its timing: the calls still open close now, the totals are taken.
void stopProfile(RequestContext &ctx);
// Sends what the profile held back (with `insert` put in at `at` of the
// body, the head's Content-Length made right) and hands the output back to
// the front end.
void releaseHeldAnswer(RequestContext &ctx, std::string_view insert, std::size_t at);

// A call begins: `key` in the running node, made a child of it on its first
// call. True when the node is new and wants its name (profileDescribe).
bool profileEnter(Profile &p, ProfileKind kind, const void *key);
void profileDescribe(Profile &p, ProfileKind kind, std::string name, std::string file, int line);
void profileLeave(Profile &p);

// A call of the tree for as long as the record lives (a built-in, an
// include): ends also when an error unwinds it.
struct ProfiledCall {
  Profile *profile;
  ProfiledCall(Profile *p, ProfileKind kind, const void *key, const char *name, std::string file = {}) : profile(p) {
    if (profileEnter(*p, kind, key)) profileDescribe(*p, kind, name ? name : "", std::move(file), 0);
  }
  ~ProfiledCall() { profileLeave(*profile); }
  ProfiledCall(const ProfiledCall &) = delete;
  ProfiledCall &operator=(const ProfiledCall &) = delete;
};

// The key of an include file's node: the same for every include of it.
const void *profileIncludeKey(Profile &p, std::string_view file);
// Notes a file read or compiled that took since `startNs`.
void profileFileTime(std::vector<ProfileTimedFile> &list, std::string_view file, std::uint64_t startNs);

// The body bytes of the answer so far (its head not counted).
std::size_t profileOutputBytes(const Profile &p);
// Self time of a node: its time less its children's, never below 0.
std::uint64_t profileSelfNs(const Profile &p, const ProfileNode &node);
