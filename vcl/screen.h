// The screen cursor as one setting rather than a stack: setting a cursor
// replaces whatever was set before, however often it was set.
#pragma once

namespace vcl {

enum TCursor : int {
  crDefault = 0,      // the ordinary cursor of each widget
  crHourGlass = -11,  // busy: Qt::WaitCursor over the whole application
};

// Needs a QGuiApplication.
class TScreen {
 public:
  // crHourGlass: the application shows Qt::WaitCursor, through a single
  // override cursor however often it is set (an override cursor of another
  // shape is replaced, not stacked on). crDefault: every override cursor is
  // removed, including ones set by others.
  void setCursor(TCursor cursor);
  TCursor cursor() const { return cursor_; }

 private:
  TCursor cursor_ = crDefault;
};

// The one screen of the program.
TScreen& Screen();

}  // namespace vcl
