// Answers the modal dialogs that the window opens while a test drives it:
// message boxes are recorded and confirmed, every other dialog goes to the
// next handler the test queued.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>
#include <vector>

struct ShownMessage {
  std::string title;
  std::string text;
};

class DialogWatcher : public QObject {
public:
  using Handler = std::function<void(QWidget *dialog)>;

  DialogWatcher();
  // The handler runs from the event loop, so it may open further dialogs.
  void then(Handler handler) { handlers_.push_back(std::move(handler)); }
  const std::vector<ShownMessage> &messages() const { return messages_; }
  bool allHandled() const { return handlers_.empty(); }
  // Dialogs that appeared with no handler queued (they were rejected).
  int unexpected() const { return unexpected_; }

private:
  void look();

  QTimer timer_;
  std::deque<Handler> handlers_;
  std::vector<QPointer<QWidget>> seen_;
  std::vector<ShownMessage> messages_;
  int unexpected_ = 0;
};

// Pumps the event loop until `done` holds or `timeoutMs` passed.
bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 20000);
