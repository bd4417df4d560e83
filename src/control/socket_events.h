// The window's side of the library's notifier: Qt socket notifiers on the
// window's thread stand for the window messages of socket events, and the
// library's message boxes become dialogs.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <unordered_map>
#include <vector>

#include "korvex/server_api.h"

class SocketEvents : public QObject {
  Q_OBJECT
public:
  // `dispatch` gets (socket, event) with event 8 for accept-ready, 1 for
  // read-ready, 2 for write-ready, and (-1, 4096) when the library's timer
  // runs out; `showMessage` gets the library's message box texts.
  SocketEvents(std::function<void(int socket, int event)> dispatch,
               std::function<void(const char *text)> showMessage, QObject *parent = nullptr);

  KorvexNotifier *notifier() { return &notifier_; }
  // The sockets being watched, with their events (for tests).
  int watchedEvents(int socket) const;

private:
  struct Watch {
    int events = KORVEX_EVENT_NONE;
    QSocketNotifier *readable = nullptr;
    QSocketNotifier *writable = nullptr;
  };

  static void watchThunk(void *self, int socket, int events);
  static void messageThunk(void *self, const char *text);
  static void timerThunk(void *self, int milliseconds);
  void watch(int socket, int events);
  void apply(int socket, Watch &watch);
  void onReady(int socket, QSocketNotifier *notifier);
  void onTimer();
  void dispatchNow(int socket, int event);

  std::function<void(int, int)> dispatch_;
  std::function<void(const char *)> showMessage_;
  KorvexNotifier notifier_{};
  std::unordered_map<int, Watch> watches_;
  // One request at a time: a notifier that fires while a dialog of the
  // library runs its own event loop waits until the request is over.
  bool dispatching_ = false;
  std::vector<int> heldBack_;
  bool timerHeldBack_ = false;
  QTimer timer_;
};
