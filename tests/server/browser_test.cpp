// A real browser against a real listener: headless Chromium seeks in a sound
// of the example site (which takes byte ranges) and fetches files whose
// names a browser percent-encodes. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBrowser[] = "/usr/bin/chromium";

// Seeks the player to 2.5 s once it knows the sound's length, and fetches
// the two files by their plain names; the results land in the page.
constexpr char kCheckPage[] = R"(<!DOCTYPE html>
<html><body>
<audio id="player" src="/media/tone.wav" preload="auto"></audio>
<p id="seek">waiting</p>
<p id="names">waiting</p>
<script>
const player = document.getElementById('player');
player.addEventListener('loadedmetadata', () => { player.currentTime = 2.5; });
player.addEventListener('seeked', () => {
  document.getElementById('seek').textContent =
      'seeked to ' + player.currentTime.toFixed(1) + ' of ' + player.duration.toFixed(1);
});
player.addEventListener('error', () => { document.getElementById('seek').textContent = 'error ' + player.error.code; });
const names = ['/my photo.txt', '/\u00fc.txt'];
Promise.all(names.map(name => fetch(name).then(async r => r.status + ' ' + new URL(r.url).pathname + ' ' + await r.text())))
    .then(results => { document.getElementById('names').textContent = results.join(' | '); });
</script>
</body></html>
)";

TEST(Browser, SeeksInASoundAndFetchesEncodedNames) {
  if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
  TestServer server;
  fs::create_directories(server.docroot / "media");
  fs::copy_file(fs::path(KORVEX_EXAMPLE_SITE) / "media/tone.wav", server.docroot / "media/tone.wav");
  server.writeFile("my photo.txt", "blank");
  server.writeFile("\xC3\xBC.txt", "umlaut");
  server.writeFile("check.html", kCheckPage);
  server.writeGlobalIni("");
  ASSERT_TRUE(server.start());

  std::string dom = runCommand(kBrowser, {"--headless", "--no-sandbox", "--disable-gpu", "--mute-audio",
                                          "--user-data-dir=" + (server.root / "browser").string(),
                                          "--virtual-time-budget=10000", "--dump-dom",
                                          "http://127.0.0.1:" + std::to_string(server.port) + "/check.html"})
                        .output;
  EXPECT_NE(dom.find("<p id=\"seek\">seeked to 2.5 of 3.0</p>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<p id=\"names\">200 /my%20photo.txt blank | 200 /%C3%BC.txt umlaut</p>"), std::string::npos)
      << dom;
  // The sound came as a byte range.
  bool ranged = false;
  for (const std::string &line : server.accessLog())
    ranged = ranged || line.find("[206] GET /media/tone.wav") != std::string::npos;
  EXPECT_TRUE(ranged);
}

} // namespace
