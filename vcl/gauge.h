// A horizontal progress gauge that paints itself at once when its value
// changes, because the program blocks the event loop during long engine
// calls and the gauge must move anyway.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace vcl {

// White background with a one-pixel border; a bar in foreColor() fills the
// inside from the left in proportion to progress(); "N%" is centred on top,
// in the background colour over the bar and black elsewhere. Takes no focus.
class TGauge : public QWidget {
 public:
  explicit TGauge(QWidget* parent = nullptr);

  static constexpr int minValue() { return 0; }
  static constexpr int maxValue() { return 100; }

  int progress() const { return progress_; }
  // Clamps `value` into [minValue(), maxValue()]. A clamped value equal to
  // progress() is ignored; any other is stored and painted before return
  // (repaint(), not update(): the event loop may not run for a while).
  void setProgress(int value);

  QColor foreColor() const { return foreColor_; }
  void setForeColor(const QColor& color);

  // The centred text, "N%" with N the percentage of the range filled.
  QString text() const;

  // Paint events handled so far; lets callers see whether a change painted.
  int paintCount() const { return paintCount_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int progress_ = minValue();
  QColor foreColor_{0x00, 0x00, 0x80};  // navy
  int paintCount_ = 0;
};

}  // namespace vcl
