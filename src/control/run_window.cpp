/*
 * Runs the Qt event loop around the main form and turns its final startup state into the exit
 * status.
 */
#include "control/run_window.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>

#include "control/main_form.h"
#include "control/stop_signals.h"

int runWindow(const ControlContext &context, const char *programName) {
  // Qt sees no arguments of ours.
  int argc = 1;
  // QApplication keeps using argc and argv, so both are declared before it and outlive it.
  char *argv[] = {const_cast<char *>(programName), nullptr};
  QApplication application(argc, argv);
  application.setApplicationName("zumbreld");

  TMainForm form(context);
  QObject::connect(&form, &TMainForm::listening, [](unsigned short port) {
    std::printf("listening on port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  });
  // SIGTERM and SIGINT close the window the way its Exit item does.
  int stopPipe = installStopSignals();
  if (stopPipe >= 0) {
    auto *stop = new QSocketNotifier(stopPipe, QSocketNotifier::Read, &form);
    QObject::connect(stop, &QSocketNotifier::activated, &form, [&form, stop] {
      // The byte is not read here, so the pipe stays readable and would trigger this again.
      stop->setEnabled(false);
      form.close();
    });
  }
  form.show();
  application.exec();
  return form.startupState() == TMainForm::StartupState::Failed ? 1 : 0;
}
