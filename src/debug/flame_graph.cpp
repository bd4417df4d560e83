#include "debug/flame_graph.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "debug/profile_record.h"
#include "debug/profile_text.h"

// Warm colours for the page's own code, cool ones for the system's, each
// kind a band of hues and each name a place in it, light enough that black
// text stays readable.
std::string flameColour(const StoredFunction &f) {
  struct Band {
    std::string_view kind;
    int hue, spread;
  };
  static constexpr Band kBands[] = {{"page", 30, 0},          {"def", 5, 35},       {"method", 40, 20},
                                    {"environment", 280, 30}, {"include", 100, 40}, {"builtin", 195, 30}};
  const Band *band =
      std::find_if(std::begin(kBands), std::end(kBands), [&](const Band &b) { return b.kind == f.kind; });
  if (band == std::end(kBands)) band = &kBands[0];
  std::size_t hash = std::hash<std::string>{}(f.name);
  int hue = band->hue + (band->spread ? int(hash % band->spread) : 0);
  int lightness = f.kind == "page" ? 82 : 68 + int(hash / 7 % 12);
  char colour[40];
  std::snprintf(colour, sizeof colour, "hsl(%d,75%%,%d%%)", hue, lightness);
  return colour;
}

namespace {

constexpr double kWidth = 1200;
constexpr int kRowHeight = 18;
// Monospace text at 12px is about this wide a character.
constexpr double kCharWidth = 7.3;
// Frames narrower than this are not drawn, nor what they called.
constexpr double kNarrowest = 0.25;

// The name cut to what fits in `width` pixels, "" where not even a few
// characters do.
std::string label(const std::string &name, double width) {
  auto fits = static_cast<std::size_t>((width - 6) / kCharWidth);
  if (fits < 3) return "";
  if (name.size() <= fits) return name;
  std::size_t keep = fits - 1;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep; // a whole UTF-8 character
  return name.substr(0, keep) + "…";
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

class FlameGraph {
public:
  explicit FlameGraph(const StoredProfile &p) : profile_(p), scale_(p.calls.spanNs > 0 ? kWidth / p.calls.spanNs : 0) {
    depth_ = deepest(p.calls, 0);
  }

  std::string svg() {
    int height = (depth_ + 1) * kRowHeight;
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"flame\" viewBox=\"0 0 " + number(kWidth) +
                      " " + std::to_string(height) + "\" width=\"100%\" role=\"img\" aria-label=\"flame graph\">\n";
    frame(profile_.calls, 0, 0, kWidth, out);
    return out + "</svg>\n";
  }

private:
  double width(const StoredNode &node) const { return node.spanNs * scale_; }

  // The deepest row drawn of `node` and what it called.
  int deepest(const StoredNode &node, int depth) const {
    int most = depth;
    for (const StoredNode &child : node.children)
      if (width(child) >= kNarrowest) most = std::max(most, deepest(child, depth + 1));
    return most;
  }

  void frame(const StoredNode &node, int depth, double x, double w, std::string &out) const {
    const StoredFunction &f = profile_.functions[node.function];
    double y = (depth_ - depth) * kRowHeight;
    out += "<g><title>" + profileHtml(tooltip(node)) + "</title><rect x=\"" + number(x) + "\" y=\"" + number(y) +
           "\" width=\"" + number(w) + "\" height=\"" + std::to_string(kRowHeight - 1) + "\" fill=\"" + flameColour(f) +
           "\" rx=\"2\"/>";
    if (std::string text = label(f.name, w); !text.empty())
      out +=
          "<text x=\"" + number(x + 3) + "\" y=\"" + number(y + kRowHeight - 5) + "\">" + profileHtml(text) + "</text>";
    out += "</g>\n";
    double childX = x;
    for (const StoredNode &child : node.children) {
      if (width(child) >= kNarrowest) frame(child, depth + 1, childX, width(child), out);
      childX += width(child);
    }
  }

  std::string tooltip(const StoredNode &node) const {
    const StoredFunction &f = profile_.functions[node.function];
    std::string share = profile_.calls.totalNs > 0 ? number(100.0 * node.totalNs / profile_.calls.totalNs) + "%" : "";
    return f.name + " (" + f.kind + ")\n" + placeText(f.file, f.line) + "\n" + std::to_string(node.count) +
           (node.count == 1 ? " call" : " calls") + ", total " + durationText(node.totalNs) +
           (share.empty() ? "" : " (" + share + ")") + ", self " + durationText(node.selfNs);
  }

  const StoredProfile &profile_;
  double scale_;
  int depth_ = 0;
};

} // namespace

std::string flameGraphSvg(const StoredProfile &profile) { return FlameGraph(profile).svg(); }
