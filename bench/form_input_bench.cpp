// Form decoding throughput: a multipart upload of 16, 64 and 128 MB and a
// URL-encoded body with many fields and repeated names, each decoded from
// the request buffer; prints MB/s and the request memory the decode took,
// so that growth with the input size can be seen to stay linear.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "core/pool.h"
#include "server/context_setup.h"
#include "server/form_input.h"
#include "server/request_head.h"

namespace {

void measure(const char *what, const std::string &contentType, const std::string &body) {
  std::string request = "POST /b.kvx HTTP/1.0\r\nContent-Type: " + contentType +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto ctx = createContext();
  if (!parseRequestHead(*ctx, request.data(), request.size())) return;
  auto start = std::chrono::steady_clock::now();
  Value ff = decodeFormInput(*ctx);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mb = body.size() / 1048576.0;
  std::printf("%-34s %8.1f MB  %8.3f s  %8.1f MB/s  %3d fields  request memory %.2f x input\n", what, mb,
              seconds, mb / seconds, ff.tuple->count, poolBytes(*ctx) / static_cast<double>(body.size()));
  destroyContext(std::move(ctx));
}

std::string upload(std::size_t size) {
  std::string contents;
  contents.reserve(size);
  for (int i = 0; contents.size() < size; ++i) contents += "line " + std::to_string(i) + " of the upload\r\n";
  return "--bound\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--bound\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n" +
         contents + "\r\n--bound--\r\n";
}

std::string manyFields(int names, int rounds) {
  std::string body;
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < names; ++i) body += "field" + std::to_string(i) + "=value+" + std::to_string(r) + "%21&";
  return body;
}

} // namespace

int main() {
  for (std::size_t mb : {16, 64, 128})
    measure(("multipart upload " + std::to_string(mb) + " MB").c_str(), "multipart/form-data; boundary=bound",
            upload(mb << 20));
  measure("url-encoded 5000 names x 40", "application/x-www-form-urlencoded", manyFields(5000, 40));
  measure("url-encoded 60000 names x 4", "application/x-www-form-urlencoded", manyFields(60000, 4));
  return 0;
}
