// The window's fonts and colours. Sizes are in pixels because every position
// and size in the window is: an 8-point font is 11 pixels high at 96 dpi.
#pragma once

#include <QColor>
#include <QFont>

namespace mendwell {

inline QFont SansFont(int pixelHeight = 11, bool bold = false) {
  QFont f("Liberation Sans");
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixelHeight);
  f.setBold(bold);
  return f;
}

inline QFont SerifFont(int pixelHeight, bool bold) {
  QFont f("Liberation Serif");
  f.setStyleHint(QFont::Serif);
  f.setPixelSize(pixelHeight);
  f.setBold(bold);
  return f;
}

inline const QColor kNavy(0, 0, 128);
inline const QColor kBlue(0, 0, 255);

}  // namespace mendwell
