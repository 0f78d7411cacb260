/*
 * Keeps at most one override cursor for the busy state and removes all of them otherwise; Screen()
 * returns one function-local TScreen.
 */
#include "vcl/screen.h"

#include <QCursor>
#include <QGuiApplication>

namespace vcl {

void TScreen::setCursor(TCursor cursor) {
  if (cursor == crHourGlass) {
    const QCursor* current = QGuiApplication::overrideCursor();
    if (current == nullptr) {
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (current->shape() != Qt::WaitCursor) {
      // Changing rather than setting again keeps the override stack one deep.
      QGuiApplication::changeOverrideCursor(Qt::WaitCursor);
    }
  } else {
    while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
  }
  cursor_ = cursor;
}

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

}  // namespace vcl
