/*
 * Checks MessageDlg, which shows a QMessageBox for a message kind and a set of buttons and returns
 * the result code of the button pressed. One suite maps each MsgDlgType to a title and an icon,
 * with mtCustom falling back to the application name and no icon. It also checks that
 * MsgDlgCaption gives the same title. The other suite maps each MsgDlgButtons set to the exact
 * standard buttons shown, and each pressed button to its mr result. A ModalAnswerer records the
 * box while it is up and presses the wanted button.
 */
#include "vcl/message_dlg.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <ostream>
#include <string>

#include "tests/vcl/gui_test_support.h"

namespace vcl {
namespace {

using test::Describe;
using test::GuiTest;
using test::ModalAnswerer;
using test::ShownBox;

// One row per message kind: the title the box must carry and the icon it must show.
struct KindCase {
  const char* name;
  MsgDlgType type;
  QString caption;  // empty: the application's name
  QMessageBox::Icon icon;
};

// Test names and messages show the case name.
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class MessageDlgKind : public GuiTest, public ::testing::WithParamInterface<KindCase> {};

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageDlgKind,
    ::testing::Values(
        KindCase{"Error", mtError, QStringLiteral("Error"), QMessageBox::Critical},
        KindCase{"Warning", mtWarning, QStringLiteral("Warning"), QMessageBox::Warning},
        KindCase{"Information", mtInformation, QStringLiteral("Information"),
                 QMessageBox::Information},
        KindCase{"Confirmation", mtConfirmation, QStringLiteral("Confirm"), QMessageBox::Question},
        KindCase{"Custom", mtCustom, QString(), QMessageBox::NoIcon}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(MessageDlgKind, CaptionAndIconFollowTheKind) {
  const KindCase& c = GetParam();
  // The application name is resolved at run time because the mtCustom row leaves the caption
  // empty.
  const QString caption = c.caption.isEmpty() ? QCoreApplication::applicationName() : c.caption;
  ShownBox shown;
  ModalAnswerer<QMessageBox> answerer([&](QMessageBox& box) {
    shown = Describe(box);
    box.button(QMessageBox::Ok)->click();
  });
  // Only OK is offered, so pressing it must return mrOk whatever the kind; the text containing
  // <all> must reach the box unchanged.
  EXPECT_EQ(MessageDlg(QStringLiteral("Verify <all> tables?"), c.type, mbOK, 0), mrOk);
  ASSERT_TRUE(answerer.answered()) << answerer.unexpected().toStdString();
  EXPECT_EQ(shown.title, caption);
  // MsgDlgCaption is checked against the same resolved title as the shown box, so the helper and
  // the dialog must agree for every kind.
  EXPECT_EQ(MsgDlgCaption(c.type), caption);
  EXPECT_EQ(shown.icon, c.icon);
  EXPECT_EQ(shown.text, QStringLiteral("Verify <all> tables?"));
}

// A button set, the standard buttons it must turn into, the one to press, and the mr code
// MessageDlg must return for that press.
struct ButtonsCase {
  const char* name;
  MsgDlgButtons buttons;
  QMessageBox::StandardButtons shown;
  QMessageBox::StandardButton press;
  int result;
};

// Test names and messages show the case name.
void PrintTo(const ButtonsCase& c, std::ostream* out) { *out << c.name; }

class MessageDlgButtons : public GuiTest, public ::testing::WithParamInterface<ButtonsCase> {};

// The NoneMeansOk row fixes the empty-set case: no buttons asked for still shows a single OK that
// returns mrOk.
INSTANTIATE_TEST_SUITE_P(
    Sets, MessageDlgButtons,
    ::testing::Values(
        ButtonsCase{"Ok", mbOK, QMessageBox::Ok, QMessageBox::Ok, mrOk},
        ButtonsCase{"NoneMeansOk", MsgDlgButtons(), QMessageBox::Ok, QMessageBox::Ok, mrOk},
        ButtonsCase{"YesNoPressNo", mbYes | mbNo, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No, mrNo},
        ButtonsCase{"YesNoPressYes", mbYes | mbNo, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::Yes, mrYes},
        ButtonsCase{"OkCancelPressCancel", mbOK | mbCancel, QMessageBox::Ok | QMessageBox::Cancel,
                    QMessageBox::Cancel, mrCancel},
        ButtonsCase{"AbortRetryIgnorePressRetry", mbAbort | mbRetry | mbIgnore,
                    QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                    QMessageBox::Retry, mrRetry},
        ButtonsCase{"AbortRetryIgnorePressIgnore", mbAbort | mbRetry | mbIgnore,
                    QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                    QMessageBox::Ignore, mrIgnore},
        ButtonsCase{"AbortRetryIgnorePressAbort", mbAbort | mbRetry | mbIgnore,
                    QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore,
                    QMessageBox::Abort, mrAbort},
        ButtonsCase{"ToAllPressNoToAll", mbYesToAll | mbNoToAll,
                    QMessageBox::YesToAll | QMessageBox::NoToAll, QMessageBox::NoToAll, mrNoToAll},
        ButtonsCase{"ToAllPressYesToAll", mbYesToAll | mbNoToAll,
                    QMessageBox::YesToAll | QMessageBox::NoToAll, QMessageBox::YesToAll,
                    mrYesToAll}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(MessageDlgButtons, ShowsExactlyTheButtonsAndAnswersThePressedOne) {
  const ButtonsCase& c = GetParam();
  ShownBox shown;
  ModalAnswerer<QMessageBox> answerer([&](QMessageBox& box) {
    shown = Describe(box);
    // When the box lacks the button to press, it is closed instead so the test does not hang; the
    // result and button checks then report the mismatch.
    if (QAbstractButton* button = box.button(c.press)) {
      button->click();
    } else {
      box.close();
    }
  });
  EXPECT_EQ(MessageDlg(QStringLiteral("Rebuild the table?"), mtConfirmation, c.buttons, 0),
            c.result);
  ASSERT_TRUE(answerer.answered()) << answerer.unexpected().toStdString();
  // Compared as a whole set, so an extra button fails the test just as a missing one does.
  EXPECT_EQ(shown.buttons, c.shown);
}

}  // namespace
}  // namespace vcl
