// The window's side of the library's notifier: Qt socket notifiers on the
// window's thread stand for the window messages of socket events, and the
// library's message boxes become dialogs.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <unordered_map>
#include <vector>

#include "korvex/server_api.h"

class SocketEvents : public QObject {
  Q_OBJECT
public:
  // `dispatch` gets (socket, event) with event 8 for accept-ready and 2 for
  // write-ready; `showMessage` gets the library's message box texts.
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
  void watch(int socket, int events);
  void apply(int socket, Watch &watch);
  void onReady(int socket, QSocketNotifier *notifier);

  std::function<void(int, int)> dispatch_;
  std::function<void(const char *)> showMessage_;
  KorvexNotifier notifier_{};
  std::unordered_map<int, Watch> watches_;
  // One request at a time: a notifier that fires while a dialog of the
  // library runs its own event loop waits until the request is over.
  bool dispatching_ = false;
  std::vector<int> heldBack_;
};
