// A main window on a throw-away home, bound to the built server library.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "control/main_form.h"
#include "control_support.h"
#include "dialog_watcher.h"

struct WindowFixture : ::testing::Test {
  TempDirectory home;
  DialogWatcher dialogs;
  std::unique_ptr<TMainForm> form;

  // Writes zumbreld.ini with `settings` (nothing when empty) and a free port
  // unless the settings name one.
  void writeSettings(const std::string &settings);
  // Shows the window from `programDirectory` and waits until its start-up
  // finished (running, failed, or stopped after a message).
  void open(const std::filesystem::path &programDirectory = binDirectory());
  void openOnFreePort(const std::string &moreSettings = "");
  unsigned short port() const;
  std::string commonKey(const char *key) const;
};
