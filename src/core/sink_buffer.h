// Output gathered in a small buffer and handed to the current sink in
// pieces, for writers that go byte by byte.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/environment.h"

// Output is gathered here and handed to the sink in pieces. Writing to the
// sink may end the request, so the last piece is flushed explicitly, never
// from a destructor.
class SinkBuffer {
public:
  explicit SinkBuffer(RequestContext &ctx) : ctx_(ctx) {}
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void put(std::string_view text) {
    for (char c : text) put(c);
  }
  void flush() {
    if (used_) sinkWrite(ctx_, std::string_view(buffer_, used_));
    used_ = 0;
  }

private:
  RequestContext &ctx_;
  char buffer_[512];
  std::size_t used_ = 0;
};
