// What a widget draws as text, read off its style: a proxy style that
// records every drawItemText call, with the rectangle in the coordinates of
// the widget being grabbed.
#pragma once

#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QRect>
#include <QString>
#include <QWidget>
#include <vector>

namespace vcl::test {

class TextRecorder : public QProxyStyle {
 public:
  struct Drawn {
    QString text;
    QRect rect;
  };

  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                    const QString& text, QPalette::ColorRole role) const override {
    drawn.push_back({text, painter->transform().mapRect(rect)});
    QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, role);
  }

  mutable std::vector<Drawn> drawn;
};

// The texts `widget` draws through its style when painted now.
inline std::vector<TextRecorder::Drawn> DrawnTexts(QWidget& widget) {
  TextRecorder recorder;
  QStyle* own = widget.style();
  widget.setStyle(&recorder);
  widget.grab();
  widget.setStyle(own);
  return recorder.drawn;
}

}  // namespace vcl::test
