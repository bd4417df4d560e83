// A small round status lamp: red while off, green while on.
#pragma once

#include <QColor>
#include <QWidget>

class TODLedLittle : public QWidget {
  Q_OBJECT
public:
  explicit TODLedLittle(QWidget *parent = nullptr);

  bool isOn() const { return on_; }
  void setOn(bool on);
  QColor color() const;
  QSize sizeHint() const override { return {14, 14}; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  bool on_ = false;
};
