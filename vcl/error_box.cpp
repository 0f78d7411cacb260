#include "vcl/error_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

namespace vcl {
namespace {

// Parentless and application-modal: a parent window could be destroyed
// while the box's own event loop runs, taking the box with it.
void RunCriticalBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
  // Engine messages carry file names, which may contain '<' or '&'.
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace

void ShowErrorBox(const QString& text) {
  RunCriticalBox(QCoreApplication::applicationName(), text);
}

void FatalErrorBox(const QString& text) {
  RunCriticalBox(QString::fromLatin1(kFatalErrorTitle), text);
  // Ends the process at once: exit() would run static destructors (Qt's
  // own globals among them) while the caller's QApplication still lives.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace vcl
