/*
 * Paints a lamp whose colours all derive from color(), so the on state alone decides its look;
 * setOn schedules a repaint only when that state changes.
 */
#include "control/led_little.h"

#include <QPainter>
#include <QRadialGradient>

TODLedLittle::TODLedLittle(QWidget *parent) : QWidget(parent) { setFixedSize(sizeHint()); }

void TODLedLittle::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  update();
}

QColor TODLedLittle::color() const { return on_ ? QColor(0, 200, 0) : QColor(220, 0, 0); }

void TODLedLittle::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset leaves room for the outline: a 14 by 14 widget gets a 12 by 12 lamp.
  QRectF lamp = QRectF(rect()).adjusted(1, 1, -1, -1);
  // A light spot up left makes the lamp look round.
  QRadialGradient shine(lamp.center() - QPointF(lamp.width() / 5, lamp.height() / 5), lamp.width() / 1.5);
  shine.setColorAt(0, color().lighter(170));
  shine.setColorAt(1, color().darker(130));
  painter.setPen(QPen(color().darker(200), 1));
  painter.setBrush(shine);
  painter.drawEllipse(lamp);
}
