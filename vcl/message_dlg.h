// Modal message boxes with a kind (caption and icon) and a set of buttons.
#pragma once

#include <QFlags>
#include <QString>

namespace vcl {

// The kind of message: decides the caption and the icon.
enum MsgDlgType {
  mtWarning,       // "Warning", warning icon
  mtError,         // "Error", critical icon
  mtInformation,   // "Information", information icon
  mtConfirmation,  // "Confirm", question icon
  mtCustom,        // the application's name, no icon
};

enum MsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
  mbNoToAll = 1u << 7,
  mbYesToAll = 1u << 8,
};
Q_DECLARE_FLAGS(MsgDlgButtons, MsgDlgBtn)
Q_DECLARE_OPERATORS_FOR_FLAGS(MsgDlgButtons)

// What a modal dialog answers: the button that closed it.
enum TModalResult : int {
  mrNone = 0,  // closed without any of the buttons below
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrNoToAll = 9,
  mrYesToAll = 10,
};

// The caption MessageDlg gives a message of kind `type`.
QString MsgDlgCaption(MsgDlgType type);

// Shows `text` (plain text) in a modal box of kind `type` with `buttons`
// (mbOK when empty) and returns the TModalResult of the button that closed
// it. `helpContext` is accepted for callers that name a help topic; the
// program has no help system, so it changes nothing.
int MessageDlg(const QString& text, MsgDlgType type, MsgDlgButtons buttons, int helpContext);

}  // namespace vcl
