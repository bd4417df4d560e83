// Writing a tuple as a session file and reading one back (the layout is in
// session_format.h). The page driver saves the form input of a POST with the
// same two calls and the application key "ff".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct RequestContext;
struct Value;

constexpr char kSessionWrongAddress[] = "Security check, session continued from a different IP.";
constexpr char kSessionWrongApplication[] = "Security check, wrong session application.";

// Writes the image of `tuple` (a Tuple value; anything else is written as an
// empty tuple) at the current position of `fd`, with the request's client
// address and `appKey` (both cut to 19 characters). False when the image
// cannot be formed (over 4 GB of data, a name over 65535 bytes) or not all
// of it could be written.
bool writeSessionFile(RequestContext &ctx, int fd, const Value &tuple, std::string_view appKey);
// The same image formed in memory (what a session store keeps in place of
// the file).
bool formSessionImage(RequestContext &ctx, const Value &tuple, std::string_view appKey,
                      std::vector<std::uint8_t> &image);

enum class SessionRead : int {
  Loaded = 0,
  NotSessionFile = -1, // no session file magic (a file shorter than the magic included)
  Damaged = -2,        // sizes, offsets, names or values do not hold together
};

// Reads the session file at the current position of `fd` into `scope`: the
// loaded tuple becomes the scope value's tuple. A file written from another
// client address (when `sessionipcheck` is on) or under another application
// key raises a fatal error. A file that is refused leaves `scope` and the
// request's identifier table unchanged.
SessionRead readSessionFile(RequestContext &ctx, int fd, Value &scope, std::string_view appKey);
// The same for an image in memory, with the same checks.
SessionRead readSessionImage(RequestContext &ctx, std::span<const std::uint8_t> image, Value &scope,
                             std::string_view appKey);
