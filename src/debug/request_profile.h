// Profiles of requests as developers open them: when a request is
// profiled, the stored document (newest 50 in a directory), the panel a debug
// client's HTML answer gets, and the development pages that show them
// ($debug=profiles, $debug=profile&$id=ID[&$format=...]).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RequestContext;
struct Profile;

constexpr char kProfileDirectoryName[] = "korvex-profiles";
constexpr std::size_t kProfilesKept = 50;

// A production front end's rule: every request profiled, and the profile
// of one slower than `thresholdNs` stored in `directory`.
struct SlowProfiles {
  std::uint64_t thresholdNs;
  std::string directory;
};

// The directory korvex-profiles beside a file (korvexd's slow log).
std::string profileDirectoryBeside(std::string_view file);

// Starts the profile of a page request of a client that may debug, when
// the option `profile` is on or the request asks with $debug=prof.
void profileForDebugClient(RequestContext &ctx);

// Ends the request's profile, when it has one: stores it (in the debug
// directory for a debug client's, beside the slow log for a slow request),
// puts the panel into a debug client's HTML answer and sends what was held
// back. Never throws: a profile that cannot be stored is logged.
void finishRequestProfile(RequestContext &ctx, const SlowProfiles *slow);

// The profile as the stored JSON document.
std::string profileDocument(RequestContext &ctx, const Profile &p, std::string_view id);
// A new id: the UTC time to the microsecond, the process id, and a counter
// when one process makes two within a microsecond.
std::string newProfileId();
// An id is made of [0-9A-Za-z._-] and is no "." or "..".
bool validProfileId(std::string_view id);
// Writes the document as `<directory>/<id>.json` (private, whole or not
// at all) and deletes the oldest beyond the newest 50. False when it could
// not be written.
bool storeProfile(const std::string &directory, std::string_view id, std::string_view document);
// The stored documents of a directory, newest first.
std::vector<std::string> storedProfiles(const std::string &directory);

// $debug=profiles and $debug=profile: the status of the answer, or 0 when
// the request asks for neither.
int answerProfileRequest(RequestContext &ctx, const char *debug);
