#include "debug/profile_toolbar.h"

#include <cstdio>

#include "core/profile.h"

namespace {

std::string escaped(std::string_view text) {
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

std::string milliseconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  return text;
}

std::string kilobytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  return text;
}

std::uint64_t callCount(const Profile &p) {
  std::uint64_t calls = 0;
  for (std::size_t i = 1; i < p.nodes.size(); ++i) calls += p.nodes[i].count;
  return calls;
}

std::string statementList(const Profile &p) {
  if (p.statements.empty()) return "<p style=\"margin:4px 0\">No database statements.</p>";
  std::string list = "<ol class=\"korvex-profile-statements\" style=\"margin:4px 0;padding-left:24px\">";
  for (const ProfileStatement &s : p.statements)
    list += "<li><code style=\"white-space:pre-wrap\">" + escaped(s.text) + "</code> <span>" + milliseconds(s.ns) +
            "</span></li>";
  return list + "</ol>";
}

} // namespace

std::string profilePanel(const Profile &p, std::string_view link) {
  std::string summary = milliseconds(p.endNs - p.startNs) + " &middot; " + std::to_string(p.statements.size()) +
                        " statements &middot; " + std::to_string(callCount(p)) + " calls &middot; " +
                        kilobytes(p.peakMemoryBytes);
  return "<div id=\"korvex-profile\" style=\"position:fixed;right:8px;bottom:8px;z-index:2147483647;max-width:60%;"
         "max-height:50%;overflow:auto;background:#fffbe6;color:#222;border:1px solid #b59f3b;border-radius:4px;"
         "font:12px sans-serif;padding:4px 8px;text-align:left\"><details><summary style=\"cursor:pointer\">"
         "korvex profile: " +
         summary + "</summary>" + statementList(p) + "<a href=\"" + escaped(link) +
         "\" style=\"color:#1a4f9c\">Full profile</a></details></div>";
}
