// Stand-in until the real views are merged: each view is the document's
// text, so that the routing can be built and tested.
#include "debug/profile_view.h"

#include <stdexcept>

namespace {

std::string checked(std::string_view json) {
  if (json.find("\"korvex-profile\"") == std::string_view::npos) throw std::runtime_error("not a korvex profile");
  return std::string(json);
}

} // namespace

std::string profileCallgrind(std::string_view json) { return "# callgrind stand-in\n" + checked(json); }
std::string profileSpeedscope(std::string_view json) { return checked(json); }
std::string profilePage(std::string_view json, std::string_view) {
  return "<html><body><pre>" + checked(json) + "</pre></body></html>";
}
std::string profileListPage(const std::vector<std::string> &jsons, std::string_view) {
  std::string page = "<html><body>";
  for (const std::string &json : jsons) page += "<pre>" + checked(json) + "</pre>";
  return page + "</body></html>";
}
