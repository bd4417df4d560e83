// The input layer: the sources the scanner reads bytes from. A page and each
// file it includes are file sources; text compiled at run time is a string
// source. The request itself is a source too: the form input (the query
// string of a GET, the body of a POST), the cookie header and a PUT body.
#pragma once

#include <cstddef>
#include <cstdint>

struct RequestContext;

enum class InputKind : std::uint8_t { File, String, Request, Exhausted };

struct InputSource {
  InputKind kind;
  int fd;                  // File: the open descriptor
  const char *text;        // String: the bytes not yet delivered
  std::size_t remaining;   // String: how many
  std::uint16_t fileNumber; // source-file table number that positions record
};

// A page and fourteen nested includes; one more is "too deeply nested".
constexpr int kMaxInputSources = 15;
constexpr char kIncludeTooDeep[] = "Include files too deeply nested";

struct InputSources {
  InputSource stack[kMaxInputSources];
  int count;
};

void createInputSources(RequestContext &ctx);
// Closes every open file.
void releaseInputSources(RequestContext &ctx);
// Closes every open source.
void resetSources(RequestContext &ctx);

// True when another source may be opened.
bool roomForSource(const RequestContext &ctx);
int openSourceCount(const RequestContext &ctx);

// Pushes a file source; false when the file cannot be opened (nothing is
// pushed). A sixteenth source is the fatal error kIncludeTooDeep.
bool openFileSource(RequestContext &ctx, const char *path, std::uint16_t fileNumber);
// Pushes a string source over `length` bytes that outlive it.
void openStringSource(RequestContext &ctx, const char *text, std::size_t length, std::uint16_t fileNumber);
// The request's own input, each registered under its pseudo file name.
// Form input: the body of a POST or PUT, the query string of a GET. A POST
// or PUT without Content-Length ends the request.
void openFormSource(RequestContext &ctx);
// The value of the Cookie header (nothing without one).
void openCookieSource(RequestContext &ctx);
// The body of a PUT.
void openPutSource(RequestContext &ctx);
// Pops the innermost source, closing its file.
void closeSource(RequestContext &ctx);

// Reads up to `size` bytes from the innermost source; 0 at its end (and when
// no source is open).
std::size_t readInput(RequestContext &ctx, char *buffer, std::size_t size);
