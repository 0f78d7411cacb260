// Typing into Qt's own file dialog as a user does: keystrokes into its
// file-name box, and the completer's list that comes up for them.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QWidget>
#include <functional>
#include <ostream>

namespace vcl::test {

inline QLineEdit* NameBox(QFileDialog& dialog) {
  return dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

// The name box with the keyboard focus in the active dialog, as a user
// finds it; null when it cannot be had. (Without the focus the dialog
// rewrites the box from its file list while keys arrive.)
inline QLineEdit* FocusedNameBox(QFileDialog& dialog) {
  QLineEdit* box = NameBox(dialog);
  if (box == nullptr) return nullptr;
  dialog.activateWindow();
  if (!QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; })) return nullptr;
  box->setFocus(Qt::OtherFocusReason);
  return box->hasFocus() ? box : nullptr;
}

// A shown popup window (a completer's list among them), or null.
inline QWidget* ShownPopup() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->windowType() == Qt::Popup) return widget;
  }
  return nullptr;
}

// Types a full path into the name box the way its completer's list comes
// up for it: the start, then (once the file system model, which loads in
// the background, has offered the list) the rest. True when the list is
// up at the end; false, with the dialog left open, when the box is missing
// or no list came.
inline bool TypeWithCompleterShown(QFileDialog& dialog, const QString& start, const QString& rest) {
  QLineEdit* box = FocusedNameBox(dialog);
  if (box == nullptr) return false;
  QTest::keyClicks(box, start);
  if (!QTest::qWaitFor([] { return ShownPopup() != nullptr; })) return false;
  QTest::keyClicks(box, rest);
  return ShownPopup() != nullptr;
}

// The ways a dialog typed into is closed, for tables of test cases.
struct DialogEnd {
  const char* name;
  std::function<void(QFileDialog&)> close;
  bool confirmed;
};

inline void PrintTo(const DialogEnd& end, std::ostream* out) { *out << end.name; }

inline const DialogEnd kDialogEnds[] = {
    {"ConfirmedWithEnter", [](QFileDialog& dialog) { QTest::keyClick(NameBox(dialog), Qt::Key_Return); }, true},
    {"Cancelled", [](QFileDialog& dialog) { dialog.reject(); }, false},
};

}  // namespace vcl::test
