#include "debug/profile_toolbar.h"

#include "core/profile.h"
#include "debug/profile_text.h"

namespace {

std::uint64_t callCount(const Profile &p) {
  std::uint64_t calls = 0;
  for (std::size_t i = 1; i < p.nodes.size(); ++i) calls += p.nodes[i].count;
  return calls;
}

std::string statementList(const Profile &p) {
  if (p.statements.empty()) return "<p style=\"margin:4px 0\">No database statements.</p>";
  std::string list = "<ol class=\"korvex-profile-statements\" style=\"margin:4px 0;padding-left:24px\">";
  for (const ProfileStatement &s : p.statements)
    list += "<li><code style=\"white-space:pre-wrap\">" + profileHtml(s.text) + "</code> <span>" + durationText(static_cast<std::int64_t>(s.ns)) +
            "</span></li>";
  return list + "</ol>";
}

} // namespace

std::string profilePanel(const Profile &p, std::string_view link) {
  std::string summary = durationText(static_cast<std::int64_t>(p.endNs - p.startNs)) + " &middot; " + std::to_string(p.statements.size()) +
                        " statements &middot; " + std::to_string(callCount(p)) + " calls &middot; " +
                        byteText(static_cast<std::int64_t>(p.peakMemoryBytes));
  return "<div id=\"korvex-profile\" style=\"position:fixed;right:8px;bottom:8px;z-index:2147483647;max-width:60%;"
         "max-height:50%;overflow:auto;background:#fffbe6;color:#222;border:1px solid #b59f3b;border-radius:4px;"
         "font:12px sans-serif;padding:4px 8px;text-align:left\"><details><summary style=\"cursor:pointer\">"
         "korvex profile: " +
         summary + "</summary>" + statementList(p) + "<a href=\"" + profileHtml(link) +
         "\" style=\"color:#1a4f9c\">Full profile</a></details></div>";
}
