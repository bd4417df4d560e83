#include "window_fixture.h"

#include <QLabel>

#include "control/ini_file.h"

void WindowFixture::writeSettings(const std::string &settings) { writeFile(home.path / "zumbreld.ini", settings); }

void WindowFixture::open(const std::filesystem::path &programDirectory) {
  std::filesystem::create_directories(home.path / "htdocs"); // the default document root
  form = std::make_unique<TMainForm>(ControlContext{programDirectory, home.path, {}});
  form->show();
  size_t messagesBefore = dialogs.messages().size();
  bool settled = pumpUntil([&] {
    auto state = form->startupState();
    return state == TMainForm::StartupState::Failed ||
           (state == TMainForm::StartupState::LibraryBound &&
            (form->serverRunning() || dialogs.messages().size() > messagesBefore));
  });
  ASSERT_TRUE(settled) << "the window's start-up did not finish";
}

void WindowFixture::openOnFreePort(const std::string &moreSettings) {
  writeSettings("[common]\nSERVERPORT=" + std::to_string(freePort()) + "\n" + moreSettings);
  open();
}

unsigned short WindowFixture::port() const { return form->lblValPort->text().toUShort(); }

std::string WindowFixture::commonKey(const char *key) const {
  return iniValue(loadIniFile(home.path / "zumbreld.ini"), "common", key).value_or("<missing>");
}
