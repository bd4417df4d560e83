/*
 * Polls for the active modal widget every 20 ms and answers each new one once, remembering it by
 * weak pointer. Answers are posted through zero timers, so they run after the poll has returned.
 * Message boxes are recorded and accepted, while other dialogs consume queued handlers in order or
 * are rejected.
 */
#include "dialog_watcher.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTest>

#include <algorithm>

DialogWatcher::DialogWatcher() {
  connect(&timer_, &QTimer::timeout, this, &DialogWatcher::look);
  timer_.start(20);
}

void DialogWatcher::look() {
  QWidget *modal = QApplication::activeModalWidget();
  if (!modal || !modal->isVisible()) return;
  std::erase_if(seen_, [](const QPointer<QWidget> &w) { return w.isNull(); });
  if (std::any_of(seen_.begin(), seen_.end(), [modal](const QPointer<QWidget> &w) { return w == modal; })) return;
  seen_.emplace_back(modal);
  QPointer<QWidget> dialog(modal);
  if (auto *box = qobject_cast<QMessageBox *>(modal)) {
    messages_.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
    QTimer::singleShot(0, box, [box] { box->accept(); });
    return;
  }
  if (handlers_.empty()) {
    ++unexpected_;
    if (auto *d = qobject_cast<QDialog *>(modal)) QTimer::singleShot(0, d, [d] { d->reject(); });
    return;
  }
  // Removed before it runs, so a dialog opened inside the handler gets the next one.
  Handler handler = std::move(handlers_.front());
  handlers_.pop_front();
  QTimer::singleShot(0, modal, [handler, dialog] {
    if (dialog) handler(dialog);
  });
}

bool pumpUntil(const std::function<bool()> &done, int timeoutMs) { return QTest::qWaitFor(done, timeoutMs); }
