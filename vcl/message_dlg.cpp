/*
 * Turns a message kind and a set of button flags into a QMessageBox, then maps the button that
 * closed it back to a TModalResult. kButtons is the one table used both ways: flags to standard
 * buttons before exec(), and the standard button returned by exec() to a result afterwards.
 */
#include "vcl/message_dlg.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <array>
#include <utility>

namespace vcl {
namespace {

struct ButtonMapping {
  MsgDlgBtn button;
  QMessageBox::StandardButton standard;
  TModalResult result;
};

constexpr std::array<ButtonMapping, 9> kButtons{{
    {mbYes, QMessageBox::Yes, mrYes},
    {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},
    {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},
    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore},
    {mbNoToAll, QMessageBox::NoToAll, mrNoToAll},
    {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
}};

QMessageBox::Icon IconOf(MsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QMessageBox::Warning;
    case mtError:
      return QMessageBox::Critical;
    case mtInformation:
      return QMessageBox::Information;
    case mtConfirmation:
      return QMessageBox::Question;
    case mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

QString MsgDlgCaption(MsgDlgType type) {
  switch (type) {
    case mtWarning:
      return QStringLiteral("Warning");
    case mtError:
      return QStringLiteral("Error");
    case mtInformation:
      return QStringLiteral("Information");
    case mtConfirmation:
      return QStringLiteral("Confirm");
    case mtCustom:
      break;
  }
  return QCoreApplication::applicationName();
}

int MessageDlg(const QString& text, MsgDlgType type, MsgDlgButtons buttons, int /*helpContext*/) {
  // An empty set becomes mbOK, so the box always has a button to close it with.
  if (!buttons) buttons = mbOK;
  QMessageBox::StandardButtons standard;
  for (const ButtonMapping& mapping : kButtons) {
    if (buttons.testFlag(mapping.button)) standard |= mapping.standard;
  }
  // Parentless and application-modal, like the error box: no parent that
  // could be destroyed while the box's event loop runs.
  QMessageBox box(IconOf(type), MsgDlgCaption(type), text, standard);
  // Plain text, so a message containing '<' or '&' is shown as written and not read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::ApplicationModal);
  const int answer = box.exec();
  for (const ButtonMapping& mapping : kButtons) {
    // Clicking Retry, for example, returns QMessageBox::Retry, which the table maps to mrRetry
    // (4).
    if (answer == mapping.standard) return mapping.result;
  }
  // Any answer that matches no table entry gives mrNone.
  return mrNone;
}

}  // namespace vcl
