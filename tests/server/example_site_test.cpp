// The bundled example site, which the README's first command serves: every
// page compiles and runs without an error page, and the guest book keeps
// what visitors write in its SQLite data source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBrowser[] = "/usr/bin/chromium";

// The example's data source as scripts/run.sh writes it, on a database file
// of the test's own. Connections stay pooled under the data source's name
// beyond the test, so a test that needs a fresh database names its own.
void writeExampleDataSource(const TestServer &server, const std::string &name = "korvexexample",
                            const std::string &moreOptions = "") {
  fs::path ini = server.root / "odbc.ini";
  std::ofstream(ini) << "[" << name << "]\nDriver=SQLite3\nDatabase=" << (server.root / "example.db").string() << "\n";
  setenv("ODBCINI", ini.c_str(), 1);
  server.writeGlobalIni("errorlog=" + (server.root / "error.log").string() + "\ndatasource=" + name + "\nwrite=1\n" +
                        moreOptions);
}

std::string post(unsigned short port, const std::string &url, const std::string &body) {
  return roundTrip(port, "POST " + url + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(ExampleSite, EveryPageRuns) {
  fs::path site = KORVEX_EXAMPLE_SITE;
  TestServer server;
  // A copy: compiled pages land beside their sources.
  fs::copy(site, server.docroot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  writeExampleDataSource(server);
  ASSERT_TRUE(server.start());
  int pages = 0;
  for (const auto &entry : fs::directory_iterator(server.docroot)) {
    if (entry.path().extension() != ".kvx") continue;
    ++pages;
    std::string url = "/" + entry.path().filename().string();
    std::string first = roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n");
    std::string response = roundTrip(server.port, "GET " + headerOf(first, "Location") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 200 OK") << url << "\n" << response;
    std::string body = bodyOf(response);
    EXPECT_EQ(body.find("korvex Message"), std::string::npos) << url << "\n" << body;
    EXPECT_NE(body.find("</html>"), std::string::npos) << url << "\n" << body;
  }
  EXPECT_GT(pages, 0);

  // The guest book: a message is kept, an empty one is refused, and what
  // visitors write is shown as text.
  std::string added = bodyOf(post(server.port, "/guestbook.kvx", "add=1&name=Ann&message=%3Cb%3EHello%3C%2Fb%3E"));
  EXPECT_NE(added.find("Thank you, Ann"), std::string::npos) << added;
  EXPECT_NE(added.find("<td>&lt;b&gt;Hello&lt;/b&gt;</td>"), std::string::npos) << added;
  std::string refused = bodyOf(post(server.port, "/guestbook.kvx", "add=1&name=&message=hi"));
  EXPECT_NE(refused.find("Please give your name and a message."), std::string::npos) << refused;
  std::string listed = bodyOf(roundTrip(server.port, "GET /guestbook.kvx HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(listed.find("<b>hi"), std::string::npos) << listed;
  EXPECT_NE(listed.find("id (integer), name (varchar(60)), message (varchar(2000)), written (varchar(20))"), std::string::npos)
      << listed;
  EXPECT_FALSE(fs::exists(server.root / "error.log")) << server.readFile("../error.log");
}

// The index page leads to the guide and the reference, served from the
// rendered system root as scripts/run.sh serves it.
TEST(ExampleSite, TheIndexLinksToTheGuideAndTheReference) {
  TestServer server;
  fs::copy(KORVEX_EXAMPLE_SITE, server.docroot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy(KORVEX_SYSROOT_DIR, server.sysroot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  writeExampleDataSource(server);
  fs::copy(fs::path(KORVEX_EXAMPLE_SITE) / "../home/korvex.ini", server.home / "korvex.ini",
           fs::copy_options::overwrite_existing);
  ASSERT_TRUE(server.start());
  auto get = [&](const std::string &url) {
    std::string first = roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n");
    std::string location = headerOf(first, "Location");
    return location.empty() ? first : roundTrip(server.port, "GET " + location + " HTTP/1.0\r\n\r\n");
  };
  std::string index = bodyOf(get("/index.kvx"));
  for (const auto &[link, title] : {std::pair<std::string, std::string>{"/korvex2.0/tutor/index.kvx", "The korvex guide"},
                                    {"/korvex2.0/lref/lrtext00.kvx", "The korvex language reference"}}) {
    EXPECT_NE(index.find("<a href=\"" + link + "\">"), std::string::npos) << link << "\n" << index;
    std::string page = get(link);
    EXPECT_EQ(page.substr(0, page.find("\r\n")), "HTTP/1.0 200 OK") << link << "\n" << page;
    EXPECT_NE(bodyOf(page).find(title), std::string::npos) << link;
  }
}

// The example's deliberate mistakes: a developer on this machine gets every
// message in the coloured source, a visitor the polite page.
TEST(ExampleSite, AnErrorAsADeveloperAndAsAVisitorSeeIt) {
  TestServer server;
  fs::copy(KORVEX_EXAMPLE_SITE, server.docroot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  server.writeGlobalIni("debugip=localhost\n");
  ASSERT_TRUE(server.start());
  std::string index = bodyOf(roundTrip(server.port, "GET /index.kvx HTTP/1.0\r\n\r\n"));
  index = bodyOf(roundTrip(server.port, "GET /index.kvx HTTP/1.0\r\n\r\n"));
  EXPECT_NE(index.find("<a href=\"errors/syntax.kvx\">see what an error looks like</a>"), std::string::npos) << index;

  std::string developer = bodyOf(roundTrip(server.port, "GET /errors/syntax.kvx HTTP/1.0\r\n\r\n"));
  EXPECT_NE(developer.find("Syntax Errors Found"), std::string::npos) << developer;
  EXPECT_NE(developer.find("<a name=\"UTshout\">shout</a>"), std::string::npos) << developer;
  EXPECT_NE(developer.find("Next Error"), std::string::npos) << developer;

  server.writeGlobalIni("debugip=10.9.9.9\n");
  std::string visitor = bodyOf(roundTrip(server.port, "GET /errors/syntax.kvx HTTP/1.0\r\n\r\n"));
  EXPECT_NE(visitor.find("temporarly offline"), std::string::npos) << visitor;
  EXPECT_EQ(visitor.find("shout"), std::string::npos) << visitor;
}

// Loads the pages one after the other in a frame and lists, for each, whether
// it came without an error page and how long it took.
constexpr char kLoadEveryPage[] = R"(<!DOCTYPE html>
<html><body><p id="result">waiting</p>
<script>
const pages = [PAGES];
const results = [];
function load(i) {
  if (i === pages.length) { document.getElementById('result').textContent = results.join(' | '); return; }
  const frame = document.createElement('iframe');
  const started = performance.now();
  frame.onload = () => {
    const body = frame.contentDocument.body ? frame.contentDocument.body.innerHTML : '';
    const ok = body.includes('korvex Message') || body === '' ? 'failed' : 'ok';
    results.push(pages[i] + ' ' + ok + ' ' + Math.round(performance.now() - started) + 'ms');
    load(i + 1);
  };
  frame.src = pages[i];
  document.body.appendChild(frame);
}
load(0);
</script></body></html>
)";

TEST(ExampleSite, HeadlessChromiumLoadsEveryPage) {
  if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
  TestServer server;
  fs::copy(KORVEX_EXAMPLE_SITE, server.docroot, fs::copy_options::recursive);
  writeExampleDataSource(server);
  std::vector<std::string> pages;
  for (const auto &entry : fs::directory_iterator(server.docroot)) {
    std::string extension = entry.path().extension().string();
    if (extension == ".kvx" || extension == ".html") pages.push_back("/" + entry.path().filename().string());
  }
  std::sort(pages.begin(), pages.end());
  std::string list;
  for (const std::string &page : pages) list += (list.empty() ? "'" : ", '") + page + "'";
  std::string check = kLoadEveryPage;
  check.replace(check.find("PAGES"), 5, list);
  server.writeFile("check-all.html", check);
  ASSERT_TRUE(server.start());

  std::string dom = runCommand(kBrowser, {"--headless", "--no-sandbox", "--disable-gpu", "--mute-audio",
                                          "--user-data-dir=" + (server.root / "browser").string(),
                                          "--virtual-time-budget=30000", "--dump-dom",
                                          "http://127.0.0.1:" + std::to_string(server.port) + "/check-all.html"})
                        .output;
  size_t start = dom.find("<p id=\"result\">");
  ASSERT_NE(start, std::string::npos) << dom;
  std::string result = dom.substr(start, dom.find("</p>", start) - start);
  std::cout << "page load times: " << result << "\n";
  for (const std::string &page : pages) EXPECT_NE(result.find(page + " ok "), std::string::npos) << page << "\n" << result;
  // Every request the browser made was answered, none with the 400 of a
  // connection that stayed silent.
  for (const std::string &line : server.accessLog()) EXPECT_EQ(line.find("[400]"), std::string::npos) << line;
}

// Drives the notes page in a frame: adds a note through its form, waits for
// the list to show it, reloads the page, then posts to the JSON API once
// without the token and once with a token of its own making, and finally
// deletes the note with its button. Each step's outcome lands in the result.
constexpr char kDriveNotes[] = R"(<!DOCTYPE html>
<html><body><p id="result">waiting</p>
<iframe id="notes" src="/api/index.kvx"></iframe>
<script>
const frame = document.getElementById('notes');
const steps = [];
const note = 'Gr\u00fc\u00dfe \u65e5\u672c \u{1F600}';
const page = () => frame.contentDocument;
const listed = () => [...page().querySelectorAll('#notes li')].map(li => li.textContent).join(' / ');
function when(ready, then) {
  const check = () => (page() && page().getElementById('status') && ready()) ? then() : setTimeout(check, 50);
  check();
}
function done() { document.getElementById('result').textContent = steps.join(' | '); }
const post = body => fetch('/api/notes.kvx', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify(body)})
    .then(async r => r.status + ' ' + (await r.json()).error);
let loads = 0;
frame.onload = () => {
  if (++loads === 1) {
    when(() => page().getElementById('status').textContent === '0 notes', () => {
      page().getElementById('text').value = note;
      page().getElementById('add').requestSubmit();
      when(() => page().getElementById('status').textContent === '1 notes', () => {
        steps.push('added: ' + listed());
        frame.contentWindow.location.reload();
      });
    });
    return;
  }
  when(() => page().getElementById('status').textContent === '1 notes', async () => {
    steps.push('reloaded: ' + listed());
    steps.push('without token: ' + await post({action: 'add', text: 'forged'}));
    steps.push('made-up token: ' + await post({action: 'add', text: 'forged', token: '00'.repeat(32)}));
    page().querySelector('#notes li button').click();
    when(() => page().getElementById('status').textContent === '0 notes', () => { steps.push('deleted'); done(); });
  });
};
</script></body></html>
)";

TEST(ExampleSite, TheNotesPageKeepsUnicodeNotesAndRefusesPostsWithoutTheToken) {
  if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
  TestServer server;
  fs::copy(KORVEX_EXAMPLE_SITE, server.docroot, fs::copy_options::recursive);
  writeExampleDataSource(server, "korvexnotes", "sessiondir=" + server.root.string() + "\n");
  server.writeFile("drive.html", kDriveNotes);
  ASSERT_TRUE(server.start());

  std::string dom = runCommand(kBrowser, {"--headless", "--no-sandbox", "--disable-gpu",
                                          "--user-data-dir=" + (server.root / "browser").string(),
                                          "--virtual-time-budget=30000", "--dump-dom",
                                          "http://127.0.0.1:" + std::to_string(server.port) + "/drive.html"})
                        .output;
  const std::string shown = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 (10 characters) Delete";
  const std::string refused = "200 The post does not carry this visitor's token.";
  EXPECT_NE(dom.find("<p id=\"result\">added: " + shown + " | reloaded: " + shown + " | without token: " + refused +
                     " | made-up token: " + refused + " | deleted</p>"),
            std::string::npos)
      << dom;
  std::string listed = roundTrip(server.port, "GET /api/notes.kvx HTTP/1.0\r\n\r\n");
  EXPECT_EQ(headerOf(listed, "Content-type"), "application/json") << listed;
  EXPECT_EQ(bodyOf(listed), "{\"notes\":[]}\n") << listed;
  EXPECT_FALSE(fs::exists(server.root / "error.log")) << server.readFile("../error.log");
}

// Drives the guest book as a developer sees it with profiling on: the
// panel at the end of its body shows its statements only once opened, and
// its link leads to the profile's page, whose flame graph is drawn.
constexpr char kDriveProfile[] = R"(<!DOCTYPE html>
<html><body><p id="result">waiting</p>
<iframe id="page" src="/guestbook.kvx" width="1100" height="800"></iframe>
<script>
const frame = document.getElementById('page');
const page = () => frame.contentDocument;
const steps = [];
function done() { document.getElementById('result').textContent = steps.join(' | '); }
let loads = 0;
frame.onload = () => {
  if (++loads === 1) {
    const panel = page().querySelector('#korvex-profile details');
    if (!panel) { steps.push('no panel'); return done(); }
    const list = panel.querySelector('.korvex-profile-statements');
    steps.push('closed: ' + (list.checkVisibility() ? 'statements shown' : 'statements hidden'));
    panel.querySelector('summary').click();
    const shown = [...list.querySelectorAll('li')].filter(li => li.checkVisibility()).map(li => li.innerText);
    steps.push('opened: ' + shown.filter(t => t.startsWith('CREATE TABLE IF NOT EXISTS guestbook')).length +
               ' create, ' + shown.filter(t => t.startsWith('SELECT name, message, written FROM guestbook')).length +
               ' select');
    panel.querySelector('a').click();
    return;
  }
  const svg = page().querySelector('svg.flame');
  const drawn = svg ? [...svg.querySelectorAll('rect')].filter(r => r.getBoundingClientRect().width > 1) : [];
  const titles = svg ? [...svg.querySelectorAll('title')].map(t => t.textContent) : [];
  steps.push('flame graph: ' + (svg && svg.getBoundingClientRect().width > 500 ? 'wide' : 'narrow') + ', ' +
             (drawn.length > 0 ? 'frames drawn' : 'no frames') + ', ' +
             (titles.some(t => t.startsWith('guestbook.kvx')) ? 'the page at its root' : 'no page frame'));
  done();
};
</script></body></html>
)";

TEST(ExampleSite, TheGuestBooksPanelShowsItsStatementsAndLeadsToItsFlameGraph) {
  if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
  TestServer server;
  fs::copy(KORVEX_EXAMPLE_SITE, server.docroot, fs::copy_options::recursive);
  fs::create_directories(server.root / "debug");
  writeExampleDataSource(server, "korvexprofiled",
                         "debugip=127.0.0.1\nprofile=on\ndebugdir=" + (server.root / "debug").string() + "\n");
  server.writeFile("drive.html", kDriveProfile);
  ASSERT_TRUE(server.start());
  // Compiled first: the browser's request then runs the page itself.
  roundTrip(server.port, "GET /guestbook.kvx HTTP/1.0\r\n\r\n");

  std::vector<std::string> browser = {"--headless", "--no-sandbox", "--disable-gpu",
                                      "--user-data-dir=" + (server.root / "browser").string(),
                                      "--virtual-time-budget=30000", "--window-size=1200,1000",
                                      "http://127.0.0.1:" + std::to_string(server.port) + "/drive.html"};
  browser.insert(browser.end() - 1, "--dump-dom");
  std::string dom = runCommand(kBrowser, browser).output;
  EXPECT_NE(dom.find("<p id=\"result\">closed: statements hidden | opened: 1 create, 1 select | flame graph: wide, "
                     "frames drawn, the page at its root</p>"),
            std::string::npos)
      << dom;
  // What a developer looks at, kept where KORVEX_SCREENSHOTS says.
  if (const char *keep = std::getenv("KORVEX_SCREENSHOTS")) {
    browser[browser.size() - 2] = "--screenshot=" + (fs::path(keep) / "profiled-guestbook.png").string();
    runCommand(kBrowser, browser);
  }
  EXPECT_FALSE(fs::exists(server.root / "error.log")) << server.readFile("../error.log");
}

} // namespace
