// The options dialog: its controls, Ok and Cancel, the list of document
// roots with Import and Create, and the restart of a running server.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <thread>

#include "control/dir_choose.h"
#include "control/ini_file.h"
#include "control/options_form.h"
#include "control/shortcut_files.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

namespace {

using Options = WindowFixture;

// Records a failure and returns null for any other dialog. ASSERT macros cannot be used in a
// function that returns a value, so callers assert on the result themselves.
TfrmOptions *asOptions(QWidget *dialog) {
  auto *options = qobject_cast<TfrmOptions *>(dialog);
  EXPECT_NE(options, nullptr) << "expected the options dialog";
  return options;
}

// A chooser handler: checks the caption, then picks `directory` (or cancels).
DialogWatcher::Handler choose(const char *caption, std::optional<std::string> directory) {
  // Captured by value because the handler runs from the event loop after choose() has returned.
  // The caption is only a pointer, so its text must live as long as the handler, as a constant
  // does.
  return [caption, directory](QWidget *dialog) {
    auto *chooser = qobject_cast<TfrmDirChoose *>(dialog);
    ASSERT_NE(chooser, nullptr) << "expected the directory chooser";
    EXPECT_EQ(chooser->windowTitle().toStdString(), caption);
    // No directory means cancel, which is not the same as choosing an empty path.
    if (!directory) {
      chooser->btnCancel->click();
      return;
    }
    chooser->edtDirectory->setText(QString::fromStdString(*directory));
    chooser->btnOk->click();
  };
}

QStringList listOf(const QComboBox *combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// Reads the stored list back: DOCROOTS is the count and the entries are numbered from 1, so
// DOCROOTS=2 reads DOCROOT1 and DOCROOT2. A missing count gives -1 and an empty list; a missing
// entry shows up as "?" and fails the comparison.
std::vector<std::string> websites(const fs::path &home) {
  IniFile ini = loadIniFile(home / "zumbreld.ini");
  std::vector<std::string> roots;
  long count = iniInteger(ini, "websites", "DOCROOTS", -1);
  for (long i = 1; i <= count; ++i) roots.push_back(iniString(ini, "websites", "DOCROOT" + std::to_string(i), "?"));
  return roots;
}

TEST(OptionsDialog, ControlsHintsAndValues) {
  // The values are, in order, port, current document root, list of roots, access list and user.
  TfrmOptions options({"81", "/srv/a", {"/srv/a", "/srv/b"}, "*", "eve"}, "/nowhere");
  EXPECT_EQ(options.windowTitle(), "Options");
  EXPECT_EQ(options.GroupBox1->title(), "Server");
  EXPECT_EQ(options.GroupBox2->title(), "Client");
  EXPECT_EQ(options.edtPort->toolTip(), "Port on which web server accepts requests");
  EXPECT_EQ(options.cbDocroot->toolTip(), "Select korvex docroot");
  EXPECT_EQ(options.btnImport->text(), "&Import");
  EXPECT_EQ(options.btnImport->toolTip(), "Import an existing korvex docroot");
  EXPECT_EQ(options.btnCreate->text(), "&Create");
  EXPECT_EQ(options.btnCreate->toolTip(), "Create a korvex docroot");
  EXPECT_EQ(options.Label4->text(),
            "Grant Access for the following IPs (either use ; to separate IPs or use * for all IPs):");
  EXPECT_EQ(options.edtUser->toolTip(), "User under which the web server runs");
  EXPECT_EQ(options.btnOk->text(), "&Ok");
  EXPECT_EQ(options.btnOk->toolTip(), "Restart web server with new options");
  EXPECT_EQ(options.btnCancel->text(), "&Cancel");
  EXPECT_EQ(options.cbDocroot->currentText(), "/srv/a");
  EXPECT_EQ(listOf(options.cbDocroot), (QStringList{"/srv/a", "/srv/b"}));
  EXPECT_EQ(options.edtUser->text(), "eve");
}

TEST(OptionsDialog, AccessListLosesSurroundingBlanksAndPortMustBeANumber) {
  TfrmOptions options({"81", "/srv/a", {}, "*", ""}, "/nowhere");
  // The dialog must be shown first, since the checks below take "still visible" as the sign that
  // Ok was refused.
  options.show();
  options.edtAccessIP->setText("  127.0.0.1;10.0.0.7 \t");
  // Only the outer blanks and the tab go; the ";" between the addresses stays.
  EXPECT_EQ(options.values().accessList, "127.0.0.1;10.0.0.7");
  // An empty field, one more than the highest port 65535, and digits followed by a letter.
  for (const char *bad : {"", "65536", "80a"}) {
    options.edtPort->setText(bad);
    options.btnOk->click();
    EXPECT_TRUE(options.isVisible()) << bad;
    EXPECT_EQ(options.result(), 0) << bad;
  }
  // The same dialog accepts a valid port after three refusals, so a refusal leaves it usable.
  options.edtPort->setText("8080");
  options.btnOk->click();
  EXPECT_EQ(options.result(), QDialog::Accepted);
}

TEST_F(Options, OkAppliesTheValuesAndRestartsTheServer) {
  TempDirectory site;
  // The same file name in both roots with different contents, so the body tells which root the
  // server uses after the restart.
  writeFile(home.path / "htdocs/where.txt", "first root");
  writeFile(site.path / "where.txt", "second root");
  // The root is stored as a relative path; the dialog must show it completed with the home
  // directory, and only once although it is also the current root.
  openOnFreePort("[websites]\nDOCROOTS=1\nDOCROOT1=htdocs\n");
  unsigned short oldPort = port();
  unsigned short newPort = freePort();
  dialogs.then([&](QWidget *dialog) {
    TfrmOptions *options = asOptions(dialog);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->edtPort->text().toUShort(), oldPort);
    EXPECT_EQ(options->cbDocroot->currentText().toStdString(), (home.path / "htdocs").string());
    EXPECT_EQ(listOf(options->cbDocroot), QStringList{QString::fromStdString((home.path / "htdocs").string())});
    EXPECT_EQ(options->edtAccessIP->text(), "*");
    options->edtPort->setText(QString::number(newPort));
    options->cbDocroot->addItem(QString::fromStdString(site.path.string()));
    // Index 0 is htdocs, so 1 is the root just added.
    options->cbDocroot->setCurrentIndex(1);
    options->edtAccessIP->setText("  127.0.0.1  ");
    options->edtUser->setText("alice");
    options->btnOk->click();
  });
  // Returns after the dialog has closed and the new values are applied, so the checks below need
  // no pumping until a request has to be answered.
  form->Options1->trigger();
  ASSERT_TRUE(dialogs.allHandled());

  EXPECT_EQ(port(), newPort);
  EXPECT_EQ(form->lblValDocroot->text().toStdString(), site.path.string());
  EXPECT_EQ(form->lblValUser->text(), "alice");
  EXPECT_TRUE(form->serverRunning());
  // The restart must give up the old port, not just open the new one.
  EXPECT_EQ(httpGet(oldPort, "/where.txt"), "");
  std::string response;
  // The client gets its own thread because the server answers from this thread's event loop.
  std::thread client([&] { response = httpGet(newPort, "/where.txt"); });
  pumpUntil([&] { return !response.empty(); });
  client.join();
  EXPECT_EQ(responseBody(response), "second root");
  // The list of roots is already in the file at this point, while the [common] keys are checked
  // after the close that saves them.
  EXPECT_EQ(websites(home.path), (std::vector<std::string>{(home.path / "htdocs").string(), site.path.string()}));
  EXPECT_EQ(readShortcutUrl(home.path / "home.url"), "http://localhost:" + std::to_string(newPort) + "/index.kvx");

  form->close();
  EXPECT_EQ(commonKey("SERVERPORT"), std::to_string(newPort));
  EXPECT_EQ(commonKey("DOCROOT"), site.path.string());
  EXPECT_EQ(commonKey("USER"), "alice");
  EXPECT_EQ(commonKey("KORVEXACCESSIP"), "127.0.0.1");
}

TEST_F(Options, CancelChangesNothing) {
  openOnFreePort("USER=bob\n");
  unsigned short oldPort = port();
  // Taken after start-up, so anything the window writes while opening is already part of it.
  std::string before = readFile(home.path / "zumbreld.ini");
  dialogs.then([&](QWidget *dialog) {
    TfrmOptions *options = asOptions(dialog);
    ASSERT_NE(options, nullptr);
    // Each of the four values is changed, so any one that slipped through Cancel would show up
    // below.
    options->edtPort->setText(QString::number(freePort()));
    options->cbDocroot->setCurrentText("/elsewhere");
    options->edtUser->setText("mallory");
    options->edtAccessIP->setText("10.0.0.1");
    options->btnCancel->click();
  });
  form->Options1->trigger();
  EXPECT_EQ(port(), oldPort);
  EXPECT_EQ(form->lblValDocroot->text().toStdString(), (home.path / "htdocs").string());
  EXPECT_EQ(form->lblValUser->text(), "bob");
  EXPECT_TRUE(form->serverRunning());
  // Compared as a whole, so an added [websites] section would be noticed as well.
  EXPECT_EQ(readFile(home.path / "zumbreld.ini"), before);
  form->close();
  // Closing writes the values held in memory, which shows that Cancel left those alone too and not
  // just the labels.
  EXPECT_EQ(commonKey("USER"), "bob");
  EXPECT_EQ(commonKey("KORVEXACCESSIP"), "*");
}

TEST_F(Options, ImportRefusesADuplicateAndAppendsANewRoot) {
  TempDirectory known, other;
  openOnFreePort("[websites]\nDOCROOTS=1\nDOCROOT1=" + known.path.string() + "\n");
  QStringList afterImports;
  dialogs.then([&](QWidget *dialog) {
    TfrmOptions *options = asOptions(dialog);
    ASSERT_NE(options, nullptr);
    // The same directory, written with a trailing "/".
    dialogs.then(choose(kImportCaption, known.path.string() + "/"));
    // The chooser's handler is queued right before the click. The handler now running has already
    // left the queue, so the chooser gets the new one, and click() returns once the chooser has
    // closed.
    options->btnImport->click();
    EXPECT_EQ(listOf(options->cbDocroot).size(), 1);
    dialogs.then(choose(kImportCaption, std::nullopt));
    options->btnImport->click();
    EXPECT_EQ(listOf(options->cbDocroot).size(), 1);
    dialogs.then(choose(kImportCaption, other.path.string()));
    options->btnImport->click();
    // Copied while the dialog is open, because the options pointer must not be used after the
    // trigger returns.
    afterImports = listOf(options->cbDocroot);
    EXPECT_EQ(options->cbDocroot->currentText().toStdString(), other.path.string());
    options->btnOk->click();
  });
  form->Options1->trigger();
  ASSERT_TRUE(dialogs.allHandled());
  // The one message comes from the duplicate; neither the cancelled import nor the new root may
  // show any.
  ASSERT_EQ(dialogs.messages().size(), 1u);
  EXPECT_EQ(dialogs.messages()[0].text, "This document root has already been added.");
  EXPECT_EQ(afterImports, (QStringList{QString::fromStdString(known.path.string()),
                                       QString::fromStdString(other.path.string())}));
  EXPECT_EQ(websites(home.path), (std::vector<std::string>{known.path.string(), other.path.string()}));
}

TEST_F(Options, CreateFillsTheRootFromTheTemplateKeepingOldFilesAsBak) {
  TempDirectory existing, parent;
  writeFile(existing.path / "index.kvx", "my own page");
  // Neither "brand" nor "new" exists yet, so Create has to make both levels.
  fs::path fresh = parent.path / "brand/new";
  openOnFreePort();
  dialogs.then([&](QWidget *dialog) {
    TfrmOptions *options = asOptions(dialog);
    ASSERT_NE(options, nullptr);
    dialogs.then(choose(kCreateCaption, existing.path.string()));
    options->btnCreate->click();
    dialogs.then(choose(kCreateCaption, fresh.string()));
    options->btnCreate->click();
    options->btnOk->click();
  });
  form->Options1->trigger();
  ASSERT_TRUE(dialogs.allHandled());
  fs::path templateDirectory = binDirectory() / "newwebsite";
  std::string templateIndex = readFile(templateDirectory / "index.kvx");
  // With an empty template page the comparisons below could hold without anything having been
  // copied.
  ASSERT_FALSE(templateIndex.empty());
  EXPECT_EQ(readFile(existing.path / "index.kvx"), templateIndex);
  EXPECT_EQ(readFile(existing.path / "index.kvx.bak"), "my own page");
  EXPECT_EQ(readFile(existing.path / "css/site.css"), readFile(templateDirectory / "css/site.css"));
  EXPECT_EQ(readFile(fresh / "index.kvx"), templateIndex);
  // Each Create selects its new root, so Ok applies the last one.
  EXPECT_EQ(form->lblValDocroot->text().toStdString(), fresh.string());
  // Both created roots are stored in the order they were made. The htdocs root in use before is
  // not in the list, as it was not stored there.
  EXPECT_EQ(websites(home.path), (std::vector<std::string>{existing.path.string(), fresh.string()}));
}

} // namespace
