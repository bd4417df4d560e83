/*
 * Connects the library's notifier callbacks to Qt socket notifiers and a timer, and sends their
 * signals back through dispatch_. A watch request is recorded per socket and applied by switching
 * notifiers; a ready socket or expired timer goes to dispatchNow(), or is held back while another
 * dispatch is running. The library holds a raw pointer to this object, which must outlive its use
 * of the notifier.
 */
#include "control/socket_events.h"

SocketEvents::SocketEvents(std::function<void(int, int)> dispatch, std::function<void(const char *)> showMessage,
                           QObject *parent)
    : QObject(parent), dispatch_(std::move(dispatch)), showMessage_(std::move(showMessage)) {
  notifier_.self = this;
  notifier_.watch = watchThunk;
  notifier_.messageBox = messageThunk;
  notifier_.setTimer = timerThunk;
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &SocketEvents::onTimer);
}

int SocketEvents::watchedEvents(int socket) const {
  auto it = watches_.find(socket);
  return it == watches_.end() ? KORVEX_EVENT_NONE : it->second.events;
}

// Called from inside the library: nothing may throw out of here.
void SocketEvents::watchThunk(void *self, int socket, int events) {
  try {
    static_cast<SocketEvents *>(self)->watch(socket, events);
  } catch (...) {
  }
}

void SocketEvents::messageThunk(void *self, const char *text) {
  try {
    auto *events = static_cast<SocketEvents *>(self);
    if (events->showMessage_) events->showMessage_(text);
  } catch (...) {
  }
}

void SocketEvents::timerThunk(void *self, int milliseconds) {
  try {
    auto *events = static_cast<SocketEvents *>(self);
    if (milliseconds < 0) events->timer_.stop();
    else events->timer_.start(milliseconds);
  } catch (...) {
  }
}

void SocketEvents::watch(int socket, int events) {
  if (socket < 0) return;
  // Creates the entry on first sight. A socket no longer watched keeps its entry, and with it its
  // notifiers.
  Watch &w = watches_[socket];
  w.events = events;
  apply(socket, w);
}

// The notifiers of a socket are made once and then only switched on and off:
// a socket number the system gives out again finds them ready.
void SocketEvents::apply(int socket, Watch &w) {
  bool wantRead = w.events == KORVEX_EVENT_ACCEPT || w.events == KORVEX_EVENT_READ;
  bool wantWrite = w.events == KORVEX_EVENT_WRITE;
  if (wantRead && !w.readable) {
    w.readable = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(w.readable, &QSocketNotifier::activated, this, [this, socket, n = w.readable] { onReady(socket, n); });
  }
  if (wantWrite && !w.writable) {
    w.writable = new QSocketNotifier(socket, QSocketNotifier::Write, this);
    connect(w.writable, &QSocketNotifier::activated, this, [this, socket, n = w.writable] { onReady(socket, n); });
  }
  if (w.readable) w.readable->setEnabled(wantRead);
  if (w.writable) w.writable->setEnabled(wantWrite);
}

void SocketEvents::onReady(int socket, QSocketNotifier *notifier) {
  if (dispatching_) {
    // The socket stays ready until it is served, so an enabled notifier would keep firing in the
    // nested event loop.
    notifier->setEnabled(false);
    heldBack_.push_back(socket);
    return;
  }
  // Looked up afresh, since the library may have changed or ended the watch.
  int events = watchedEvents(socket);
  if (events == KORVEX_EVENT_NONE) return;
  dispatchNow(socket, events);
}

void SocketEvents::onTimer() {
  if (dispatching_) {
    timerHeldBack_ = true;
    return;
  }
  dispatchNow(-1, KORVEX_EVENT_TIMER);
}

// What arrived while the library was busy is let through once it is done.
void SocketEvents::dispatchNow(int socket, int event) {
  dispatching_ = true;
  try {
    dispatch_(socket, event);
  } catch (...) {
  }
  dispatching_ = false;
  std::vector<int> held;
  held.swap(heldBack_);
  // Applies the current wishes: a socket dropped meanwhile stays off, and one still ready fires
  // again.
  for (int s : held) apply(s, watches_[s]);
  if (timerHeldBack_) {
    timerHeldBack_ = false;
    // A timer the library has set again in the meantime takes precedence over the held-back one.
    if (!timer_.isActive()) timer_.start(0);
  }
}
