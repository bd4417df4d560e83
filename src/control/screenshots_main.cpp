// zumbreld-screenshots OUTDIR: renders the main window (running, on a
// throw-away home directory) and the options dialog to
// OUTDIR/main-window.png and OUTDIR/options-dialog.png. Run it with
// QT_QPA_PLATFORM=offscreen where there is no display.
#include <QApplication>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "control/main_form.h"
#include "control/options_form.h"
#include "control/program_environment.h"
#include "control/website_template.h"

namespace fs = std::filesystem;

namespace {

// 8081 when it is free, else any free port.
unsigned short screenshotPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8081);
  bool free = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(s);
  return free ? 8081 : 0;
}

// A home whose settings look like a developer's: a site in /srv/korvex/site
// (served only for the moment of the picture).
fs::path makeHome() {
  char pattern[] = "/tmp/zumbreld-screenshots-XXXXXX";
  fs::path home = mkdtemp(pattern);
  std::ofstream(home / "zumbreld.ini") << "[common]\nSERVERPORT=" << screenshotPort()
                                       << "\nDOCROOT=/srv/korvex/site\n"
                                          "KORVEXDOCROOT=/srv/korvex/system\nKORVEXACCESSIP=127.0.0.1\n"
                                          "USER=developer\n[websites]\nDOCROOTS=2\nDOCROOT1=/srv/korvex/site\n"
                                          "DOCROOT2=/home/developer/shop\n";
  return home;
}

bool save(QWidget &widget, const QString &file) {
  bool saved = widget.grab().save(file);
  std::printf("%s %s\n", saved ? "wrote" : "cannot write", file.toLocal8Bit().constData());
  return saved;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zumbreld-screenshots OUTDIR\n");
    return 2;
  }
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  QString outDir = QDir(argv[1]).absolutePath();
  fs::path home = makeHome();

  TMainForm form(ControlContext{programDirectory(), home, {}});
  bool ok = true;
  QObject::connect(&form, &TMainForm::listening, [&] {
    // Let the window paint its running state first.
    QTimer::singleShot(100, [&] {
      ok = save(form, outDir + "/main-window.png") && ok;
      TfrmOptions::Values values{"8081", "/srv/korvex/site", {"/srv/korvex/site", "/home/developer/shop"},
                                 "127.0.0.1", "developer"};
      TfrmOptions options(values, programDirectory() / kWebsiteTemplateDirectory, &form);
      options.adjustSize();
      ok = save(options, outDir + "/options-dialog.png") && ok;
      form.close();
    });
  });
  form.show();
  QTimer::singleShot(10000, [&] {
    std::fprintf(stderr, "zumbreld-screenshots: the server did not start\n");
    ok = false;
    form.close();
  });
  application.exec();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return ok ? 0 : 1;
}
