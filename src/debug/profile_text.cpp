#include "debug/profile_text.h"

#include <cstdio>

namespace {

std::string formatted(const char *format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

} // namespace

std::string profileHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

std::string durationText(std::int64_t ns) {
  if (ns < 1000) return std::to_string(ns) + " ns";
  if (ns < 1000000) return formatted("%.1f µs", ns / 1e3);
  if (ns < 1000000000) return formatted("%.2f ms", ns / 1e6);
  return formatted("%.3f s", ns / 1e9);
}

std::string byteText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  if (bytes < 1024 * 1024) return formatted("%.1f KiB", bytes / 1024.0);
  return formatted("%.1f MiB", bytes / (1024.0 * 1024.0));
}

std::string placeText(std::string_view file, std::int64_t line) {
  if (file.empty()) return "built-in";
  std::string out(file);
  if (line > 0) out += ":" + std::to_string(line);
  return out;
}
