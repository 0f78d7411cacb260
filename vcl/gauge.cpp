/*
 * Draws a progress value clamped to the fixed 0 to 100 range as a bar inside a one-pixel border,
 * with its percentage centred on top. setProgress repaints at once, while setForeColor waits for
 * the event loop; paintEvent and text() both work from progress_.
 */
#include "vcl/gauge.h"

#include <QPainter>
#include <algorithm>

namespace vcl {
namespace {
const QColor kBackground = Qt::white;
const QColor kBorder = Qt::black;
const QColor kTextOverBackground = Qt::black;
}  // namespace

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  // paintEvent covers every pixel, so Qt need not clear first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TGauge::setProgress(int value) {
  const int clamped = std::clamp(value, minValue(), maxValue());
  // An unchanged value skips the synchronous repaint, so paintCount() does not grow.
  if (clamped == progress_) return;
  progress_ = clamped;
  repaint();
}

void TGauge::setForeColor(const QColor& color) {
  if (color == foreColor_) return;
  foreColor_ = color;
  update();
}

QString TGauge::text() const {
  // With the range 0 to 100 the divisor is 100, never zero; progress 37 gives 37*100/100 = 37,
  // shown as "37%".
  const int percent = (progress_ - minValue()) * 100 / (maxValue() - minValue());
  return QStringLiteral("%1%").arg(percent);
}

QSize TGauge::sizeHint() const { return {150, fontMetrics().height() + 6}; }

void TGauge::paintEvent(QPaintEvent*) {
  ++paintCount_;
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  painter.setPen(kBorder);
  painter.drawRect(rect().adjusted(0, 0, -1, -1));

  const QRect inside = rect().adjusted(1, 1, -1, -1);
  // Integer division truncates: with an inside width of 148 and progress 33, 148*33/100 = 48
  // pixels.
  const int filled = inside.width() * (progress_ - minValue()) / (maxValue() - minValue());
  const QRect bar(inside.left(), inside.top(), filled, inside.height());
  // rest begins where bar ends, so the two clip areas tile the inside without overlap.
  const QRect rest(inside.left() + filled, inside.top(), inside.width() - filled, inside.height());
  painter.fillRect(bar, foreColor_);

  // The text twice, each clipped to one part, so every glyph contrasts with
  // what lies under it.
  const QString label = text();
  painter.setClipRect(bar);
  painter.setPen(kBackground);
  painter.drawText(inside, Qt::AlignCenter, label);
  painter.setClipRect(rest);
  painter.setPen(kTextOverBackground);
  painter.drawText(inside, Qt::AlignCenter, label);
}

}  // namespace vcl
