// Answering with a static file: the whole file, a part of it for a single
// byte range, or "not modified" for a browser whose cached copy is current.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

struct RequestContext;

// The bytes a request asks for, first to last inclusive.
struct ByteRange {
  off_t first;
  off_t last;
};

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
  enum class Kind { WholeFile, Part, Unsatisfiable } kind;
  ByteRange range;
};

// One range "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges, other
// units and malformed values ask for the whole file.
RangeRequest parseRange(std::string_view header, off_t size);

// A time in the HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT"); none for
// any other text.
std::optional<time_t> parseHttpDate(std::string_view text);

// 0 when sent, 1 when the file could not be opened.
int sendStaticFile(RequestContext &ctx, const std::string &path, std::string_view extension);
