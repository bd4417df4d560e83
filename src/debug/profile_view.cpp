// The profile page and the list of stored profiles: whole HTML pages with
// their styles inline, no script and nothing from another site. Every text of
// a profile (names, file names, SQL) comes from pages and is escaped.
#include "debug/profile_view.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "debug/flame_graph.h"
#include "debug/profile_record.h"
#include "debug/profile_text.h"

namespace {

constexpr char kStyle[] = R"(<style>
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; background: #fff; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; } th, td { padding: 2px 8px; text-align: left; vertical-align: top; }
table.rows th { background: #eee; } table.rows tr:nth-child(even) td { background: #f7f7f7; }
td.n { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
pre { margin: 0; white-space: pre-wrap; word-break: break-word; font-size: 13px; }
.warning { background: #fff3cd; border: 1px solid #e0c36c; padding: 4px 8px; }
.tree, .tree ul { list-style: none; padding-left: 1.4em; margin: 0; } .tree { padding-left: 0; }
.tree summary, .tree .leaf { cursor: default; padding: 1px 0; }
.kind { color: #666; font-size: 12px; } .where { color: #555; font-family: monospace; font-size: 12px; }
.times { font-variant-numeric: tabular-nums; color: #333; }
svg.flame { border: 1px solid #ddd; background: #fafafa; }
svg.flame text { font: 12px monospace; fill: #000; pointer-events: none; }
svg.flame rect:hover { stroke: #000; stroke-width: 1; }
.legend span { display: inline-block; padding: 0 6px; margin-right: 4px; border-radius: 2px; font-size: 12px; }
</style>)";

// An id as a URL's query value: the letters of an id stay, anything else is %XX.
std::string queryValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

std::string link(std::string_view links, const StoredProfile &p, std::string_view format = {}) {
  std::string href = std::string(links) + queryValue(p.id);
  if (!format.empty()) href += "&$format=" + std::string(format);
  return profileHtml(href);
}

std::string head(const std::string &title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + profileHtml(title) + "</title>\n" + kStyle +
         "</head><body>\n<h1>" + profileHtml(title) + "</h1>\n";
}

std::string cell(const std::string &html, const char *type = nullptr) {
  return type ? "<td class=\"" + std::string(type) + "\">" + html + "</td>" : "<td>" + html + "</td>";
}

std::string headerRow(std::initializer_list<const char *> names) {
  std::string out = "<tr>";
  for (const char *name : names) out += "<th>" + std::string(name) + "</th>";
  return out + "</tr>\n";
}

std::int64_t callCount(const StoredNode &node) {
  std::int64_t calls = 0;
  for (const StoredNode &child : node.children)
    calls = saturatingSum(calls, saturatingSum(child.count, callCount(child)));
  return calls;
}

std::string requestSection(const StoredProfile &p, std::string_view links) {
  auto row = [](const char *name, const std::string &value) {
    return "<tr><th>" + std::string(name) + "</th>" + cell(value) + "</tr>\n";
  };
  std::string out = "<table class=\"request\">\n";
  out += row("Request", profileHtml(p.method + " " + p.path));
  out += row("Status", std::to_string(p.status));
  if (!p.page.empty()) out += row("Page", profileHtml(p.page));
  if (!p.contentType.empty()) out += row("Content type", profileHtml(p.contentType));
  if (!p.started.empty()) out += row("Started", profileHtml(p.started));
  out += row("Total time", durationText(p.totalNs));
  out += row("Peak memory", byteText(p.peakMemoryBytes));
  out += row("Output", byteText(p.outputBytes));
  out += row("Calls", std::to_string(callCount(p.calls)));
  out += row("Statements", std::to_string(p.statements.size()));
  out += row("Download", "<a href=\"" + link(links, p, "callgrind") + "\">callgrind</a> (KCachegrind) · <a href=\"" +
                             link(links, p, "speedscope") + "\">speedscope</a> · <a href=\"" + link(links, p, "json") +
                             "\">JSON</a>");
  out += "</table>\n";
  if (p.truncated)
    out += "<p class=\"warning\">The call tree reached its limit of depth or size: the calls beyond it count in the "
           "deepest call reached.</p>\n";
  return out;
}

std::string legend() {
  std::string out = "<p class=\"legend\">";
  for (const char *kind : {"page", "def", "method", "environment", "include", "builtin"}) {
    StoredFunction sample{kind, kind, "", 0};
    out += "<span style=\"background:" + flameColour(sample) + "\">" + kind + "</span>";
  }
  return out + "</p>\n";
}

void treeNode(const StoredProfile &p, const StoredNode &node, std::string &out) {
  const StoredFunction &f = p.functions[node.function];
  std::string line = "<b>" + profileHtml(f.name) + "</b> <span class=\"kind\">" + profileHtml(f.kind) +
                     "</span> <span class=\"where\">" + profileHtml(placeText(f.file, f.line)) +
                     "</span> <span class=\"times\">" + std::to_string(node.count) + "× · total " +
                     durationText(node.totalNs) + " · self " + durationText(node.selfNs) + "</span>";
  if (node.children.empty()) {
    out += "<li><div class=\"leaf\">" + line + "</div></li>\n";
    return;
  }
  out += "<li><details open><summary>" + line + "</summary>\n<ul>\n";
  for (const StoredNode &child : node.children) treeNode(p, child, out);
  out += "</ul></details></li>\n";
}

std::string statementSection(const StoredProfile &p) {
  if (p.statements.empty()) return "<p>No statements.</p>\n";
  std::string out = "<table class=\"rows statements\">\n" +
                    headerRow({"#", "Time", "Rows", "Connection", "Data source", "Where", "Statement"});
  int number = 0;
  for (const StoredStatement &s : p.statements)
    out += "<tr>" + cell(std::to_string(++number), "n") + cell(durationText(s.ns), "n") +
           cell(s.rows < 0 ? "?" : std::to_string(s.rows), "n") + cell(profileHtml(s.connection)) +
           cell(profileHtml(s.datasource)) +
           cell("<span class=\"where\">" + profileHtml(placeText(s.file, s.line)) + "</span>") +
           cell("<pre>" + profileHtml(s.text) + "</pre>") + "</tr>\n";
  return out + "</table>\n";
}

std::string fileTimes(const char *heading, const std::vector<StoredFileTime> &files) {
  std::string out = "<h2>" + std::string(heading) + "</h2>\n";
  if (files.empty()) return out + "<p>None.</p>\n";
  out += "<table class=\"rows\">\n" + headerRow({"File", "Time"});
  for (const StoredFileTime &f : files)
    out += "<tr>" + cell(profileHtml(f.file)) + cell(durationText(f.ns), "n") + "</tr>\n";
  return out + "</table>\n";
}

std::string sessionSection(const StoredProfile &p) {
  std::string out = "<h2>Sessions</h2>\n";
  if (p.sessions.empty()) return out + "<p>None.</p>\n";
  out += "<table class=\"rows\">\n" + headerRow({"Session", "Time", "Lock wait"});
  for (const StoredSession &s : p.sessions)
    out += "<tr>" + cell(profileHtml(s.name)) + cell(durationText(s.ns), "n") + cell(durationText(s.lockWaitNs), "n") +
           "</tr>\n";
  return out + "</table>\n";
}

std::string tagSection(const StoredProfile &p) {
  std::string out = "<h2>Mail and shell</h2>\n";
  if (p.tags.empty()) return out + "<p>None.</p>\n";
  out += "<table class=\"rows\">\n" + headerRow({"Tag", "Where", "Time"});
  for (const StoredTag &t : p.tags)
    out += "<tr>" + cell(profileHtml(t.tag)) +
           cell("<span class=\"where\">" + profileHtml(placeText(t.file, t.line)) + "</span>") +
           cell(durationText(t.ns), "n") + "</tr>\n";
  return out + "</table>\n";
}

} // namespace

std::string profilePage(std::string_view profileJson, std::string_view links) {
  StoredProfile p = readProfile(profileJson);
  std::string out = head("Profile of " + p.method + " " + p.path);
  out += requestSection(p, links);
  out += "<h2>Flame graph</h2>\n" + legend() + flameGraphSvg(p);
  out += "<h2>Call tree</h2>\n<ul class=\"tree\">\n";
  treeNode(p, p.calls, out);
  out += "</ul>\n<h2>Statements</h2>\n" + statementSection(p);
  out += fileTimes("Includes", p.includes) + fileTimes("Compiles", p.compiles) + sessionSection(p) + tagSection(p);
  return out + "</body></html>\n";
}

std::string profileListPage(const std::vector<std::string> &profileJsons, std::string_view links) {
  std::vector<StoredProfile> profiles;
  std::size_t unreadable = 0;
  for (const std::string &text : profileJsons) {
    try {
      profiles.push_back(readProfile(text));
    } catch (const std::runtime_error &) {
      ++unreadable;
    }
  }
  // Ids begin with the time, so their order is the profiles'.
  std::sort(profiles.begin(), profiles.end(), [](const StoredProfile &a, const StoredProfile &b) { return a.id > b.id; });
  std::string out = head("Profiles");
  if (profiles.empty()) {
    out += "<p>No profiles are stored.</p>\n";
  } else {
    out += "<table class=\"rows profiles\">\n" +
           headerRow({"Started", "Request", "Status", "Total time", "Statements"});
    for (const StoredProfile &p : profiles)
      out += "<tr>" + cell(profileHtml(p.started.empty() ? p.id : p.started)) +
             cell("<a href=\"" + link(links, p) + "\">" + profileHtml(p.method + " " + p.path) + "</a>") +
             cell(std::to_string(p.status), "n") + cell(durationText(p.totalNs), "n") +
             cell(std::to_string(p.statements.size()), "n") + "</tr>\n";
    out += "</table>\n";
  }
  if (unreadable)
    out += "<p class=\"warning\">" + std::to_string(unreadable) +
           (unreadable == 1 ? " stored file is not a profile and is" : " stored files are not profiles and are") +
           " left out.</p>\n";
  return out + "</body></html>\n";
}
