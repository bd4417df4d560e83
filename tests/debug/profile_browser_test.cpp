// A profile page in headless Chromium: the page written from a fixture into
// a file, its flame graph parsed as SVG and painted (its frames' colours in
// the screenshot). Skipped where Chromium is not installed.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "debug/profile_view.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBrowser[] = "/usr/bin/chromium";

std::string fixture(const std::string &name) {
  std::ifstream in(fs::path(KORVEX_PROFILE_DATA) / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

Pixels readPng(const fs::path &path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Pixels pixels;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return pixels;
  image.format = PNG_FORMAT_RGB;
  pixels.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.rgb.data(), 0, nullptr)) return {};
  pixels.width = image.width;
  pixels.height = image.height;
  return pixels;
}

bool coloured(const unsigned char *rgb) {
  return std::max({rgb[0], rgb[1], rgb[2]}) - std::min({rgb[0], rgb[1], rgb[2]}) >= 50;
}

// How many pixels have a strong colour, and how many rows are coloured
// across most of the width (as only the page's own frame is).
struct Colours {
  long pixels = 0, wideRows = 0;
};

Colours colours(const Pixels &image) {
  Colours out;
  for (int y = 0; y < image.height; ++y) {
    long inRow = 0;
    for (int x = 0; x < image.width; ++x) inRow += coloured(&image.rgb[(std::size_t(y) * image.width + x) * 3]);
    out.pixels += inRow;
    if (inRow > image.width * 8 / 10) ++out.wideRows;
  }
  return out;
}

class ProfileBrowser : public ::testing::Test {
protected:
  fs::path dir = fs::temp_directory_path() / ("korvex-profile-browser-" + std::to_string(getpid()));

  void SetUp() override {
    if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string chromium(const std::vector<std::string> &options, const fs::path &page) {
    std::vector<std::string> arguments{"--headless",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--hide-scrollbars",
                                       "--user-data-dir=" + (dir / "browser").string(),
                                       "--window-size=1400,1000"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("file://" + page.string());
    return runCommand(kBrowser, arguments).output;
  }
};

TEST_F(ProfileBrowser, FlameGraphRenders) {
  fs::path page = dir / "profile.html";
  std::ofstream(page) << profilePage(fixture("guestbook.json"), "?$debug=profile&$id=");

  // Parsed as SVG: the browser's own serialisation holds the seven frames.
  std::string dom = chromium({"--dump-dom"}, page);
  std::smatch svg;
  ASSERT_TRUE(std::regex_search(dom, svg, std::regex("<svg[^>]*class=\"flame\"[^]*?</svg>"))) << dom;
  std::string flame = svg.str();
  auto count = [&](const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = flame.find(what); at != std::string::npos; at = flame.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<rect"), 7u) << flame;
  EXPECT_EQ(count("<title>"), 7u) << flame;
  EXPECT_NE(flame.find(">Note.render</text>"), std::string::npos) << flame;

  // Painted: the page's frame is a band across the screenshot, and the frames
  // above it hold far more colour than the legend's small swatches.
  fs::path shot = dir / "profile.png";
  chromium({"--screenshot=" + shot.string()}, page);
  Pixels pixels = readPng(shot);
  ASSERT_EQ(pixels.width, 1400) << "no screenshot at " << shot;
  Colours painted = colours(pixels);
  EXPECT_GE(painted.wideRows, 15);
  EXPECT_GT(painted.pixels, 40000);
}

} // namespace
