/*
 * Tests TOpenDialog, a wrapper around Qt's own non-native QFileDialog that it keeps from one use
 * to the next. ToNameFilters turns pipe-separated filter text into Qt name filters. Execute shows
 * the dialog modally and returns true only when a file is confirmed; on cancel, FileName keeps its
 * earlier value. The tests answer the dialog from inside its event loop, either by selecting and
 * accepting a file through Choose or by typing keys into the name box. They then check what the
 * dialog showed, where the next use starts, that no completer popup survives it, and that the
 * inner dialog dies with its owner or parent.
 */
#include "vcl/open_dialog.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <functional>
#include <ostream>
#include <string>

#include "tests/nex/nex_test_support.h"
#include "tests/vcl/file_dialog_typing.h"
#include "tests/vcl/gui_test_support.h"

namespace vcl {
namespace {

using nex::test::TempDir;
using nex::test::WriteFile;
using test::FocusedNameBox;
using test::GuiTest;
using test::ModalAnswerer;
using test::NameBox;
using test::ShownPopup;
using test::TypeWithCompleterShown;

// One row per filter text, with the name filters QFileDialog must receive, in order.
struct FilterCase {
  const char* name;
  QString filter;
  QStringList expected;
};

// Test names and messages show the case name.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class OpenDialogFilter : public ::testing::TestWithParam<FilterCase> {};

// Each "description|patterns" pair becomes "description (patterns)". Semicolons between patterns
// turn into spaces, a description with nothing after it gets "*", and empty text gives no filters.
INSTANTIATE_TEST_SUITE_P(
    Texts, OpenDialogFilter,
    ::testing::Values(
        FilterCase{"One", QStringLiteral("DB Files|*.db"), {QStringLiteral("DB Files (*.db)")}},
        FilterCase{"Two",
                   QStringLiteral("DB Files|*.db|All Files|*"),
                   {QStringLiteral("DB Files (*.db)"), QStringLiteral("All Files (*)")}},
        FilterCase{"SeveralPatterns",
                   QStringLiteral("Tables|*.db;*.DB"),
                   {QStringLiteral("Tables (*.db *.DB)")}},
        FilterCase{"DescriptionWithoutPattern",
                   QStringLiteral("DB Files|*.db|Everything"),
                   {QStringLiteral("DB Files (*.db)"), QStringLiteral("Everything (*)")}},
        FilterCase{"Empty", QString(), {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(OpenDialogFilter, BecomesQtNameFilters) {
  EXPECT_EQ(TOpenDialog::ToNameFilters(GetParam().filter), GetParam().expected);
}

// Answers the dialog as a user would by typing `file` and confirming. The
// name field ignores selectFile() while it has the focus, hence clearFocus.
// A refused file (the dialog then shows its own message box, which is closed
// here) fails the test and cancels the dialog, so the test cannot hang.
void Choose(QFileDialog& dialog, const QString& file) {
  if (QWidget* focused = dialog.focusWidget()) focused->clearFocus();
  dialog.selectFile(file);
  QString complaint;
  {
    ModalAnswerer<QMessageBox> refusal([&](QMessageBox& box) {
      complaint = box.text();
      box.close();
    });
    static_cast<QDialog&>(dialog).accept();  // QFileDialog's own is protected
  }
  // If the dialog is still visible after accept(), the file was refused. reject() then ends the
  // dialog's exec() so Execute returns and the failure can be reported.
  if (dialog.isVisible()) {
    ADD_FAILURE() << "the dialog refused " << file.toStdString() << ": " << complaint.toStdString();
    dialog.reject();
  }
}

// Turns a std::filesystem path into a QString through QFile::decodeName, the form that is compared
// with FileName() and with the dialog's folders.
QString Native(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// Every test gets a temp folder holding first/orders.db and second/parts.db, and a dialog named
// OpenDialog1 that filters *.db and uses db as its default extension.
class OpenDialogUse : public GuiTest {
 protected:
  void SetUp() override {
    WriteFile(dir_.path() / "first" / "orders.db", "x");
    WriteFile(dir_.path() / "second" / "parts.db", "x");
    dialog_.setFilter(QStringLiteral("DB Files|*.db"));
    dialog_.setDefaultExt(QStringLiteral("db"));
  }

  QString Path(const char* relative) const { return Native(dir_.path() / relative); }

  TempDir dir_;
  TOpenDialog dialog_{nullptr, QStringLiteral("OpenDialog1")};
};

TEST_F(OpenDialogUse, ConfirmedFileAnswersTrueAndItsPath) {
  dialog_.setInitialDir(Path("first"));
  QString name;
  QStringList filters;
  QString suffix;
  bool nonNative = false;
  QFileDialog::FileMode mode = QFileDialog::AnyFile;
  // Everything about the shown dialog is read here while it is up and checked only after Execute
  // returns, so a failed expectation cannot leave the dialog open.
  ModalAnswerer<QFileDialog> answerer([&](QFileDialog& shown) {
    name = shown.objectName();
    filters = shown.nameFilters();
    suffix = shown.defaultSuffix();
    nonNative = shown.testOption(QFileDialog::DontUseNativeDialog);
    mode = shown.fileMode();
    Choose(shown, Path("first/orders.db"));
  });
  ASSERT_TRUE(dialog_.Execute());
  ASSERT_TRUE(answerer.answered()) << answerer.unexpected().toStdString();
  EXPECT_EQ(dialog_.FileName(), Path("first/orders.db"));
  EXPECT_EQ(name, QStringLiteral("OpenDialog1"));
  EXPECT_EQ(filters, QStringList{QStringLiteral("DB Files (*.db)")});
  EXPECT_EQ(suffix, QStringLiteral("db"));
  // Qt's own dialog is what ModalAnswerer finds as the active modal widget. ExistingFile mode
  // accepts only files that already exist.
  EXPECT_TRUE(nonNative);
  EXPECT_EQ(mode, QFileDialog::ExistingFile);
}

TEST_F(OpenDialogUse, TypedNameGetsTheDefaultExtension) {
  dialog_.setInitialDir(Path("second"));
  ModalAnswerer<QFileDialog> answerer(
      [&](QFileDialog& shown) { Choose(shown, QStringLiteral("parts")); });
  ASSERT_TRUE(dialog_.Execute());
  ASSERT_TRUE(answerer.answered()) << answerer.unexpected().toStdString();
  EXPECT_EQ(dialog_.FileName(), Path("second/parts.db"));
}

TEST_F(OpenDialogUse, CancelAnswersFalseAndKeepsThePreviousChoice) {
  // Cancelling the very first use leaves FileName empty.
  ModalAnswerer<QFileDialog> cancelFirst([](QFileDialog& shown) { shown.reject(); });
  EXPECT_FALSE(dialog_.Execute());
  ASSERT_TRUE(cancelFirst.answered());
  EXPECT_TRUE(dialog_.FileName().isEmpty());

  // cancelFirst stopped polling once it had answered, so this answerer takes the second use.
  ModalAnswerer<QFileDialog> pick(
      [&](QFileDialog& shown) { Choose(shown, Path("second/parts.db")); });
  ASSERT_TRUE(dialog_.Execute());

  // Cancelling after a confirmed choice must keep second/parts.db, not clear it.
  ModalAnswerer<QFileDialog> cancelAgain([](QFileDialog& shown) { shown.reject(); });
  EXPECT_FALSE(dialog_.Execute());
  ASSERT_TRUE(cancelAgain.answered());
  EXPECT_EQ(dialog_.FileName(), Path("second/parts.db"));
}

TEST_F(OpenDialogUse, NextUseStartsInTheFolderOfTheLastChoiceWithTheSameDialog) {
  dialog_.setInitialDir(Path("second"));
  // A QPointer goes null if the inner dialog is deleted between uses, which the check at the end
  // would catch.
  QPointer<QFileDialog> firstDialog;
  ModalAnswerer<QFileDialog> pick([&](QFileDialog& shown) {
    firstDialog = &shown;
    Choose(shown, Path("first/orders.db"));
  });
  ASSERT_TRUE(dialog_.Execute());

  QString startDir;
  QFileDialog* secondDialog = nullptr;
  ModalAnswerer<QFileDialog> look([&](QFileDialog& shown) {
    secondDialog = &shown;
    startDir = shown.directory().absolutePath();
    shown.reject();
  });
  EXPECT_FALSE(dialog_.Execute());
  ASSERT_TRUE(look.answered());
  // The first use started in second but chose first/orders.db, so the next use opens in first.
  EXPECT_EQ(startDir, Path("first"));
  EXPECT_NE(firstDialog.data(), nullptr) << "the dialog must outlive one use";
  // The very same QFileDialog object is shown again, not a new one.
  EXPECT_EQ(secondDialog, firstDialog.data());
}

// A window the dialog belongs to, with a button whose clicks are counted.
struct OwnerWindow {
  // The Exit button sits inside the owner window, so a click on it is the first input the owner
  // gets after the dialog closes.
  OwnerWindow() {
    window.resize(300, 200);
    button.setGeometry(10, 150, 75, 25);
    QObject::connect(&button, &QPushButton::clicked, [this] { ++clicks; });
  }
  QWidget window;
  QPushButton button{QStringLiteral("Exit"), &window};
  int clicks = 0;
};

// Runs once for each entry of kDialogEnds: confirmed with Enter in the name box, and cancelled.
class OpenDialogPopup : public OpenDialogUse, public ::testing::WithParamInterface<test::DialogEnd> {};

INSTANTIATE_TEST_SUITE_P(Closings, OpenDialogPopup, ::testing::ValuesIn(test::kDialogEnds),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_P(OpenDialogPopup, NoPopupOutlivesTheDialogAndTheNextClickReachesItsButton) {
  OwnerWindow owner;
  owner.window.show();
  owner.window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&owner.window));
  TOpenDialog dialog(&owner.window);
  dialog.setFilter(QStringLiteral("DB Files|*.db"));
  bool typed = false;
  ModalAnswerer<QFileDialog> answerer([&](QFileDialog& shown) {
    // Typing ".../first/ord" first brings up the completer's list, and "ers.db" then completes the
    // name, so the dialog is closed while that list is showing.
    typed = TypeWithCompleterShown(shown, Path("first/ord"), QStringLiteral("ers.db"));
    if (typed) {
      GetParam().close(shown);
    } else {
      shown.reject();
    }
  });
  // Execute's answer must match how the dialog was closed: true for Enter, false for cancel.
  EXPECT_EQ(dialog.Execute(), GetParam().confirmed);
  ASSERT_TRUE(answerer.answered()) << answerer.unexpected().toStdString();
  ASSERT_TRUE(typed) << "the completer never showed its list";
  if (GetParam().confirmed) {
    EXPECT_EQ(dialog.FileName(), Path("first/orders.db"));
  }

  // Lets pending hide and close events run before looking for popups.
  QCoreApplication::processEvents();
  EXPECT_EQ(ShownPopup(), nullptr);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  // Counts reaching 1 shows the click got through to the button rather than being taken by a
  // leftover popup.
  QTest::mouseClick(&owner.button, Qt::LeftButton);
  EXPECT_EQ(owner.clicks, 1);
}

TEST_F(OpenDialogUse, CompleterListOpenedAfterTheDialogClosedIsTakenDown) {
  QCompleter* completer = nullptr;
  ModalAnswerer<QFileDialog> answerer([&](QFileDialog& shown) {
    // The completer is taken before typing. It belongs to the name box of the dialog the wrapper
    // keeps, so it can still be used after Execute returns.
    if (QLineEdit* box = NameBox(shown)) completer = box->completer();
    if (TypeWithCompleterShown(shown, Path("first/ord"), QStringLiteral("ers.db"))) {
      QTest::keyClick(NameBox(shown), Qt::Key_Return);
    } else {
      shown.reject();
    }
  });
  ASSERT_TRUE(dialog_.Execute());
  ASSERT_NE(completer, nullptr);
  // What the completer does when a folder it was asked about finishes
  // loading after the dialog has gone.
  completer->complete();
  // complete() asks for the list after the dialog has closed. Once events have run, neither a
  // popup nor the completer's own list may be visible.
  QCoreApplication::processEvents();
  EXPECT_EQ(ShownPopup(), nullptr);
  EXPECT_FALSE(completer->popup()->isVisible());
}

// Each reopening starts from the chosen file, its name selected, whatever an
// earlier run left typed in the box.
struct ReopenCase {
  const char* name;
  // Runs before the checked reopening; the last confirmed file is
  // first/orders.db, or nothing when `chosen` is empty.
  std::function<void(TOpenDialog&, const OpenDialogUse&)> before;
  const char* chosen;
};

void PrintTo(const ReopenCase& c, std::ostream* out) { *out << c.name; }

// Reopens the fixture's dialog after different histories of earlier runs and checks what the box
// shows at the start.
class OpenDialogReopen : public OpenDialogUse, public ::testing::WithParamInterface<ReopenCase> {
 public:
  // A run that types `text` and closes with Enter (or cancels).
  static bool Run(TOpenDialog& dialog, const QString& text, bool confirm) {
    ModalAnswerer<QFileDialog> answerer([&](QFileDialog& shown) {
      QLineEdit* box = FocusedNameBox(shown);
      if (box == nullptr) {
        ADD_FAILURE() << "no focused name box";
        shown.reject();
        return;
      }
      QTest::keyClicks(box, text);
      if (confirm) {
        QTest::keyClick(box, Qt::Key_Return);
      } else {
        shown.reject();
      }
      // A refused name leaves the dialog up.
      if (shown.isVisible()) shown.reject();
    });
    // True only for a confirmed name. answered() catches a run in which no dialog ever came up.
    const bool confirmed = dialog.Execute();
    EXPECT_TRUE(answerer.answered());
    return confirmed;
  }
  // A static helper cannot reach the protected Path() of the fixture object passed in, so it casts
  // down. The object passed in is the running OpenDialogReopen test (see the call in the test
  // body).
  static QString PathOf(const OpenDialogUse& fx, const char* relative) {
    return static_cast<const OpenDialogReopen&>(fx).Path(relative);
  }
};

INSTANTIATE_TEST_SUITE_P(
    Histories, OpenDialogReopen,
    ::testing::Values(
        ReopenCase{"AfterATypedFullPath",
                   [](TOpenDialog& d, const OpenDialogUse& fx) {
                     // One confirmed run with the full path typed makes first/orders.db the
                     // choice.
                     EXPECT_TRUE(OpenDialogReopen::Run(d, OpenDialogReopen::PathOf(fx, "first/orders.db"), true));
                   },
                   "first/orders.db"},
        ReopenCase{"AfterTypingAnotherPathAndCancelling",
                   [](TOpenDialog& d, const OpenDialogUse& fx) {
                     EXPECT_TRUE(OpenDialogReopen::Run(d, OpenDialogReopen::PathOf(fx, "first/orders.db"), true));
                     // A cancelled run with second/par typed must neither replace the choice nor
                     // leave that text for the next use.
                     EXPECT_FALSE(OpenDialogReopen::Run(d, OpenDialogReopen::PathOf(fx, "second/par"), false));
                   },
                   "first/orders.db"},
        ReopenCase{"AfterTypingWithoutEverChoosing",
                   [](TOpenDialog& d, const OpenDialogUse& fx) {
                     // Typing without confirming sets no choice, so the checked reopening must
                     // show an empty box.
                     EXPECT_FALSE(OpenDialogReopen::Run(d, OpenDialogReopen::PathOf(fx, "second/par"), false));
                   },
                   ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(OpenDialogReopen, StartsFromTheChosenFileWithItsNameSelected) {
  // A second file in first/, so the final run can choose something other than the earlier choice.
  WriteFile(dir_.path() / "first" / "customers.db", "x");
  GetParam().before(dialog_, *this);
  const QString chosen = GetParam().chosen;

  QString text;
  QString selected;
  QString folder;
  ModalAnswerer<QFileDialog> look([&](QFileDialog& shown) {
    if (QLineEdit* box = NameBox(shown)) {
      text = box->text();
      selected = box->selectedText();
    }
    folder = shown.directory().absolutePath();
    shown.reject();
  });
  EXPECT_FALSE(dialog_.Execute());
  ASSERT_TRUE(look.answered());
  if (chosen.isEmpty()) {
    EXPECT_EQ(text, QString());
  } else {
    // The dialog reopens in the chosen file's folder with the file's bare name in the box, all of
    // it selected.
    EXPECT_EQ(folder, QFileInfo(Path(GetParam().chosen)).absolutePath());
    EXPECT_EQ(text, QFileInfo(chosen).fileName());
    EXPECT_EQ(selected, text);
  }

  // Typing a name replaces what the box held.
  const QString typed = chosen.isEmpty() ? Path("first/customers.db") : QStringLiteral("customers.db");
  // With a choice the dialog already sits in first/, so a bare name is enough; without one, a full
  // path is typed. Both must end as first/customers.db, which fails if the typing was added to the
  // old text.
  ASSERT_TRUE(Run(dialog_, typed, true));
  EXPECT_EQ(dialog_.FileName(), Path("first/customers.db"));
}

TEST(OpenDialogLifetime, DialogDiesWithItsOwner) {
  QPointer<QFileDialog> inner;
  {
    // Building the wrapper already creates its QFileDialog as a top-level widget with the
    // wrapper's name, which the loop finds by that name.
    TOpenDialog dialog(nullptr, QStringLiteral("OpenDialog7"));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QStringLiteral("OpenDialog7")) {
        inner = qobject_cast<QFileDialog*>(widget);
      }
    }
    ASSERT_NE(inner.data(), nullptr);
  }
  // The QPointer went null when the wrapper was destroyed at the closing brace.
  EXPECT_EQ(inner.data(), nullptr);
}

TEST(OpenDialogLifetime, ParentMayDeleteTheDialogFirst) {
  auto* parent = new QWidget;
  TOpenDialog dialog(parent);
  delete parent;  // takes the QFileDialog with it
  // With the inner dialog already deleted by its parent, Execute must answer false.
  EXPECT_FALSE(dialog.Execute());
}

}  // namespace
}  // namespace vcl
