// The main window: start-up, status display, menus, Start/Stop, requests
// served through Qt's socket notifiers, and close.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "control/about_form.h"
#include "control/led_little.h"
#include "control/shortcut_files.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {

using MainForm = WindowFixture;

// The menu items that are enabled exactly while the server runs. Exit, Options and About are left
// out because they stay enabled in both states.
std::vector<QAction *> itemsWhileRunning(const TMainForm &f) {
  return {f.Homepage1,      f.EditHomepage,    f.CurrentPage1,   f.Administration1,    f.Documentation1,
          f.ComponentGuide1, f.LanguageGuide1, f.LanguageReference1, f.Tutorial1};
}

// Checks that everything showing the server's state agrees: the flag, the status text, the lamp
// and the menus. Start and Stop must be opposites, so a half-finished switch fails here.
void expectRunning(const TMainForm &f, bool running) {
  EXPECT_EQ(f.serverRunning(), running);
  EXPECT_EQ(f.lblStat->text(), running ? "(on)" : "(off)");
  EXPECT_EQ(f.ODLedLittle1->isOn(), running);
  EXPECT_EQ(f.ODLedLittle1->color(), running ? QColor(0, 200, 0) : QColor(220, 0, 0));
  EXPECT_EQ(f.Start1->isEnabled(), !running);
  EXPECT_EQ(f.Stop1->isEnabled(), running);
  for (QAction *item : itemsWhileRunning(f)) EXPECT_EQ(item->isEnabled(), running) << item->objectName().toStdString();
  for (QAction *item : {f.Exit2, f.Options1, f.HelpAboutItem}) EXPECT_TRUE(item->isEnabled());
}

// Runs `request` on a client thread while this thread pumps the window's
// event loop, as the window must answer it.
std::string whileWindowRuns(const std::function<std::string()> &request) {
  // The request needs its own thread: the server answers from this thread's event loop, so a
  // blocking client here would wait for an answer that could not be produced.
  std::future<std::string> answer = std::async(std::launch::async, request);
  pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
  // The state is asked again because pumpUntil also returns on timeout. Even then the future's
  // destructor waits for the client thread, so a request must end by itself, for instance through
  // a socket timeout.
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? answer.get() : "(no answer)";
}

TEST_F(MainForm, ControlsAndMenusHaveTheirTexts) {
  // Built directly instead of through open(), so the texts are checked on a form whose server was
  // not started; the last check of this test relies on that.
  form = std::make_unique<TMainForm>(ControlContext{binDirectory(), home.path, {}});
  EXPECT_EQ(form->windowTitle(), "Zumbrel Developer");
  EXPECT_EQ(form->lblPort->text(), "Port:");
  EXPECT_EQ(form->lblDocroot->text(), "Document Root:");
  EXPECT_EQ(form->Label1->text(), "Server status:");
  EXPECT_EQ(form->lblUser->text(), "User: ");
  std::vector<std::pair<QMenu *, std::vector<std::string>>> menus = {
      {form->File1, {"&Homepage", "&Exit"}},
      {form->Edit1, {"&Homepage", "&Current Page"}},
      {form->Server1, {"&Start", "S&top", "&Options", "&Administration"}},
      {form->HelpMenu,
       {"&Documentation", "&Component Guide", "Language &Guide", "Language &Reference", "&Tutorial", "&About..."}},
  };
  // Texts are compared with their "&" mnemonics, so a changed shortcut letter fails as well as a
  // changed word or order.
  std::vector<std::string> titles;
  for (QAction *menu : form->menuBar()->actions()) titles.push_back(menu->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Edit", "&Server", "&Help"}));
  for (const auto &[menu, items] : menus) {
    std::vector<std::string> texts;
    for (QAction *item : menu->actions()) texts.push_back(item->text().toStdString());
    EXPECT_EQ(texts, items);
  }
  EXPECT_EQ(form->HelpAboutItem->statusTip(), "Show program information");
  expectRunning(*form, false);
}

// Port 81 when this machine lets us have it; else the file names only a
// free port and everything else still comes from the defaults.
TEST_F(MainForm, StartsWithoutSettingsFileAndWritesItOnClose) {
  unsigned short expectedPort = 81;
  if (!portIsFree(81)) {
    expectedPort = freePort();
    writeSettings("[common]\nSERVERPORT=" + std::to_string(expectedPort) + "\n");
  }
  writeFile(home.path / "htdocs/hello.txt", "hello");
  open();
  ASSERT_EQ(form->startupState(), TMainForm::StartupState::LibraryBound);
  EXPECT_TRUE(dialogs.messages().empty());
  EXPECT_EQ(port(), expectedPort);
  EXPECT_EQ(form->lblValDocroot->text().toStdString(), (home.path / "htdocs").string());
  EXPECT_EQ(form->lblValUser->text(), "");
  expectRunning(*form, true);
  // The shortcut is written at start-up and carries the port in use, so it is compared before the
  // window closes.
  EXPECT_EQ(readFile(home.path / "home.url"),
            "[InternetShortcut]\nURL=http://localhost:" + std::to_string(expectedPort) + "/index.kvx\n");

  form->Exit2->trigger();
  EXPECT_FALSE(form->isVisible());
  // No event loop runs during this call. It can return at once because nothing listens any more,
  // and an empty string is the sign of that.
  EXPECT_EQ(httpGet(expectedPort, "/hello.txt"), ""); // stopped on close
  // Before the close the file held at most SERVERPORT. The keys below therefore show that the
  // defaults in use are saved too, with the document root as a full path.
  EXPECT_EQ(commonKey("SERVERPORT"), std::to_string(expectedPort));
  EXPECT_EQ(commonKey("DOCROOT"), (home.path / "htdocs").string());
  EXPECT_EQ(commonKey("KORVEXDOCROOT"), (home.path / "htdocs").string());
  EXPECT_EQ(commonKey("KORVEXVIRTUALDIR"), "/korvex2.0");
  EXPECT_EQ(commonKey("KORVEXACCESSIP"), "*");
  EXPECT_EQ(commonKey("USER"), "");
}

TEST_F(MainForm, StopAndStartSwitchMenusLampAndListener) {
  writeFile(home.path / "htdocs/hello.txt", "hello");
  openOnFreePort("USER=dora\n");
  EXPECT_EQ(form->lblValUser->text(), "dora");
  expectRunning(*form, true);

  // Triggering the action stops the server before it returns, so the state and the closed port can
  // be checked without pumping.
  form->Stop1->trigger();
  expectRunning(*form, false);
  EXPECT_EQ(httpGet(port(), "/hello.txt"), "");

  form->Start1->trigger();
  expectRunning(*form, true);
  // The port is copied into the lambda while still on the window's thread; the client thread then
  // never touches the form.
  EXPECT_EQ(responseBody(whileWindowRuns([p = port()] { return httpGet(p, "/hello.txt"); })), "hello");
}

TEST_F(MainForm, ServesRequestsWhileTheWindowRuns) {
  // Larger than a socket takes at once: the rest goes out on write-ready
  // notifications after the request ended.
  std::string big(6 * 1024 * 1024, 'k');
  // Each 4096-byte block starts with its own letter: offset 0 has 'a', 4096 has 'b', and 106496
  // (block 26) has 'a' again. A body of the right length with neighbouring blocks swapped still
  // differs.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  writeFile(home.path / "htdocs/big.txt", big);
  writeFile(home.path / "htdocs/small.html", "<p>small</p>");
  openOnFreePort();
  unsigned short p = port();
  EXPECT_EQ(responseBody(whileWindowRuns([p] { return httpGet(p, "/small.html"); })), "<p>small</p>");
  std::string response = whileWindowRuns([p] { return httpGet(p, "/big.txt", 500); });
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 200 OK");
  // Compared with == inside EXPECT_TRUE, so a failure prints the size and not two texts of 6 MiB.
  EXPECT_TRUE(responseBody(response) == big) << "body of " << responseBody(response).size() << " bytes";
}

TEST_F(MainForm, SilentConnectionsDoNotHoldBackRequests) {
  writeFile(home.path / "htdocs/small.html", "<p>small</p>");
  openOnFreePort();
  unsigned short p = port();
  // The whole exchange runs on one client thread, so the order of the connections is fixed: the
  // silent and the unfinished one are open before the complete request is sent.
  std::string answers = whileWindowRuns([p] {
    auto connectAndSend = [p](const std::string &text) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Far less than the server waits for a head: only a server that does
      // not wait on the silent ones answers in time.
      timeval timeout{5, 0};
      // On timeout recv returns -1, which ends the read loop with an empty response, and the
      // comparison at the end fails instead of hanging.
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(p);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
      // the whole test process. Empty text puts nothing on the wire and leaves the connection
      // silent.
      send(s, text.data(), text.size(), MSG_NOSIGNAL);
      return s;
    };
    // Takes over the socket and closes it. The end of a response is the server closing the
    // connection, as no length is parsed.
    auto readToEnd = [](int s) {
      std::string response;
      char buffer[4096];
      ssize_t n;
      while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) response.append(buffer, n);
      close(s);
      return response;
    };
    int silent = connectAndSend("");
    // One line end finishes the request line but not the head, which needs an empty line after it.
    int halfHead = connectAndSend("GET /small.html HTTP/1.0\r\n");
    std::string first = readToEnd(connectAndSend("GET /small.html HTTP/1.0\r\n\r\n"));
    // Completes the head that was left open. This connection must still be served after another
    // one overtook it.
    send(halfHead, "\r\n", 2, MSG_NOSIGNAL);
    std::string second = readToEnd(halfHead);
    close(silent);
    return responseBody(first) + "|" + responseBody(second);
  });
  EXPECT_EQ(answers, "<p>small</p>|<p>small</p>");
}

TEST_F(MainForm, LibraryWithoutStopServerClosesTheWindowWithoutSaving) {
  // open() takes the directory that holds the library, hence the parent of the library's path.
  open(fs::path(KORVEX_NOSTOP_LIBRARY).parent_path());
  EXPECT_EQ(form->startupState(), TMainForm::StartupState::Failed);
  ASSERT_EQ(dialogs.messages().size(), 1u);
  EXPECT_EQ(dialogs.messages()[0].text, "dll function StopServer not found. Click OK to exit.");
  // The window may close only once the event loop runs again, so the loop is pumped before the
  // state is checked.
  pumpUntil([&] { return !form->isVisible(); });
  EXPECT_FALSE(form->isVisible());
  // No settings file was written beforehand, so its absence shows that this close skipped the
  // save.
  EXPECT_FALSE(fs::exists(home.path / "zumbreld.ini"));
}

TEST_F(MainForm, MissingLibraryNamesTheFile) {
  TempDirectory empty;
  open(empty.path);
  EXPECT_EQ(form->startupState(), TMainForm::StartupState::Failed);
  ASSERT_EQ(dialogs.messages().size(), 1u);
  const std::string &text = dialogs.messages()[0].text;
  // The error code in the middle depends on the system, so only the fixed text on both sides is
  // compared.
  EXPECT_TRUE(text.starts_with("libkorvexserver.so cannot be loaded.\nError Code = ")) << text;
  EXPECT_TRUE(text.ends_with(".\nCheck that ODBC and TCP/IP is installed.\nClick OK to exit.")) << text;
  pumpUntil([&] { return !form->isVisible(); });
  EXPECT_FALSE(form->isVisible());
}

TEST_F(MainForm, LibraryMessagesAreShownAsDialogs) {
  // Holds its port until the test ends, so the server's attempt to listen there fails during
  // open().
  TakenPort taken;
  writeSettings("[common]\nSERVERPORT=" + std::to_string(taken.port) + "\n");
  open();
  ASSERT_EQ(dialogs.messages().size(), 1u);
  EXPECT_EQ(dialogs.messages()[0].title, "korvex");
  EXPECT_EQ(dialogs.messages()[0].text, "Socket in use. Please exit any other web server.");
  expectRunning(*form, false);
  // A failed start does not change the configured port, even though nothing of this server listens
  // on it.
  EXPECT_EQ(port(), taken.port);
}

TEST_F(MainForm, PageItemsOpenTheirShortcutFilesWithXdgOpen) {
  TempDirectory tools;
  fs::path log = tools.path / "opened.log";
  writeFile(tools.path / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\n");
  // Without the execute permission the script could not be started as a program.
  fs::permissions(tools.path / "xdg-open", fs::perms::owner_all);
  QByteArray path = qgetenv("PATH");
  // Put in front, so the script is found before an installed xdg-open. The environment belongs to
  // the whole process, so the old value is kept and put back after the loop.
  qputenv("PATH", QByteArray::fromStdString(tools.path.string()) + ":" + path);
  openOnFreePort();
  std::string p = std::to_string(port());
  struct Case {
    QAction *item;
    std::string url;
  } cases[] = {
      {form->Homepage1, "http://localhost:" + p + "/index.kvx"},
      {form->EditHomepage, "http://localhost:" + p + "/korvex.kvx?afterload=/index.kvx"},
      {form->CurrentPage1, "http://localhost:" + p + "/korvex.kvx?afterload=back"},
      {form->Administration1, "http://localhost:" + p + "/korvex2.0/admin/admin.kvx"},
      {form->Documentation1, "http://localhost:" + p + "/korvex2.0/tutor/index.kvx"},
      {form->ComponentGuide1, "http://localhost:" + p + "/korvex2.0/compguide/index.kvx"},
      {form->LanguageGuide1, "http://localhost:" + p + "/korvex2.0/lguide/l_guide.kvx"},
      {form->LanguageReference1, "http://localhost:" + p + "/korvex2.0/lref/lrtext00.kvx"},
      {form->Tutorial1, "http://localhost:" + p + "/korvex2.0/try/index.kvx"},
  };
  // Grows with each case: after the second item the log must hold exactly two lines. A wait that
  // times out does not end the loop; the final comparison reports it.
  std::string expected;
  for (const Case &c : cases) {
    c.item->trigger();
    expected += c.url + "\n";
    // One at a time, so the log keeps the order.
    pumpUntil([&] { return readFile(log) == expected; }, 10000);
  }
  qputenv("PATH", path);
  EXPECT_EQ(readFile(log), expected);
}

TEST_F(MainForm, AboutBoxShowsTheProgram) {
  openOnFreePort();
  bool shown = false;
  // Queued before the trigger, because the trigger returns only after the modal dialog has closed.
  // The captured locals therefore outlive the handler.
  dialogs.then([&](QWidget *dialog) {
    auto *about = qobject_cast<TfrmAbout *>(dialog);
    ASSERT_NE(about, nullptr);
    shown = true;
    EXPECT_EQ(about->windowTitle(), "About Zumbrel Developer");
    EXPECT_EQ(about->lblText->text(), "Zumbrel Developer with korvex 2.01");
    EXPECT_EQ(about->btnOk->text(), "&Ok");
    about->btnOk->click();
  });
  form->HelpAboutItem->trigger();
  // Guards against a trigger that opens nothing, in which case none of the checks in the handler
  // would have run.
  EXPECT_TRUE(shown);
  EXPECT_EQ(dialogs.unexpected(), 0);
}

TEST_F(MainForm, WindowWidensToShowALongDocumentRoot) {
  std::string longRoot = (home.path / std::string(120, 'd') / "site").string();
  std::filesystem::create_directories(longRoot);
  openOnFreePort("DOCROOT=" + longRoot + "\n");
  EXPECT_EQ(form->lblValDocroot->text().toStdString(), longRoot);
  int needed = form->lblDocroot->x() + form->lblValDocroot->x() + form->lblValDocroot->width();
  EXPECT_GE(form->centralWidget()->width(), needed);
}

} // namespace
