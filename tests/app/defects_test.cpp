// The window as its user meets it: the "By Directory..." dialog typed into
// and reopened, and names and paths too long for their boxes.
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QTest>

#include "tests/app/app_test_support.h"
#include "tests/vcl/drawn_text.h"
#include "tests/vcl/file_dialog_typing.h"

namespace mendwell::test {
namespace {

using vcl::test::DrawnTexts;
using vcl::test::FocusedNameBox;
using vcl::test::NameBox;
using vcl::test::ShownPopup;
using vcl::test::TypeWithCompleterShown;

// Fixture whose tests start with the window opened, shown and active; its two helpers drive the
// "By Directory..." dialog through that shown window.
class WindowShown : public WindowTest {
 protected:
  // The base set-up runs first, then Open and ShowActive, so the window is already in front when
  // any test body begins.
  void SetUp() override {
    WindowTest::SetUp();
    Open();
    ShowActive();
  }

  // Clicks "By Directory..." and lets `answer` work the dialog (it must
  // close it); fails the test when no dialog came.
  void WorkFileDialog(const std::function<void(QFileDialog&)>& answer) {
    // The answerer is made before the click so it is in place when the dialog opens; answered()
    // afterwards tells whether it ran at all.
    ModalAnswerer<QFileDialog> answerer(answer);
    form().ByDirectBtn->click();
    // unexpected() names whatever other modal widget showed up instead, which makes a wrong dialog
    // easy to spot in the failure text.
    EXPECT_TRUE(answerer.answered()) << "no file dialog; other modal widget: " << answerer.unexpected().toStdString();
  }

  // Chooses `path` by typing it in whole, its completer's list up, and Enter.
  void TypeFile(const std::string& path) {
    const QString native = Native(path);
    // The split falls just after the first letter of the file name: for "/t/orders.db" the last
    // '/' is at 2, so split is 4, "/t/o" goes in first and "rders.db" is typed with the
    // completer's list up; with no '/' at all, split is 1.
    const qsizetype split = native.lastIndexOf(QLatin1Char('/')) + 2;
    WorkFileDialog([&](QFileDialog& dialog) {
      // If the list never appeared, Enter is not pressed and the failure is recorded instead.
      if (TypeWithCompleterShown(dialog, native.left(split), native.mid(split))) {
        QTest::keyClick(NameBox(dialog), Qt::Key_Return);
      } else {
        ADD_FAILURE() << "the completer never showed its list";
      }
      // Enter normally accepts and closes the dialog; one still visible here (name refused or no
      // Enter sent) is rejected, so the answer always leaves it closed as WorkFileDialog requires.
      if (dialog.isVisible()) dialog.reject();
    });
  }
};

// ---------------------------------------------------------------------------
// The file dialog

class WindowDialogPopup : public WindowShown, public ::testing::WithParamInterface<vcl::test::DialogEnd> {};

// One test per row of kDialogEnds, each named after its row's name.
INSTANTIATE_TEST_SUITE_P(Ends, WindowDialogPopup, ::testing::ValuesIn(vcl::test::kDialogEnds),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowDialogPopup, NoPopupStaysAndTheNextClicksReachAboutAndExit) {
  const QString path = Native(TablePath("orders.db"));
  WorkFileDialog([&](QFileDialog& dialog) {
    // chopped(6) drops the last six characters, so the typed prefix ends in "ord" and "ers.db" is
    // typed with the list showing; rejecting on failure keeps the dialog from staying open.
    if (!TypeWithCompleterShown(dialog, path.chopped(6), QStringLiteral("ers.db"))) {
      ADD_FAILURE() << "the completer never showed its list";
      dialog.reject();
      return;
    }
    // The row decides how the dialog ends; its confirmed flag tells the check below whether the
    // path should have reached the location box.
    GetParam().close(dialog);
  });
  EXPECT_EQ(form().TableLocEdit->text(), GetParam().confirmed ? path : QString());
  // Pending events are handled before looking, so the check sees whether any popup is still up
  // once things have settled.
  QCoreApplication::processEvents();
  EXPECT_EQ(ShownPopup(), nullptr);

  bool aboutShown = false;
  {
    // This answerer lives only in this block, for the About click alone, and records whether the
    // modal box it met was AboutForm itself.
    ModalAnswerer<QDialog> about([&](QDialog& box) {
      aboutShown = &box == AboutForm;
      box.close();
    });
    QTest::mouseClick(form().AboutBtn, Qt::LeftButton);
  }
  EXPECT_TRUE(aboutShown);
  // If a popup were still grabbing input, these clicks would not reach About and Exit; a hidden
  // window shows Exit took effect.
  QTest::mouseClick(form().ExitBtn, Qt::LeftButton);
  EXPECT_FALSE(form().isVisible());
}

TEST_F(WindowShown, ReopenedDialogStartsFromTheChosenFileSoTypingReplacesIt) {
  TypeFile(TablePath("orders.db"));
  // Asserted, since the rest only makes sense once orders.db is the chosen file.
  ASSERT_EQ(form().TableLocEdit->text(), Native(TablePath("orders.db")));

  QString folder;
  QString name;
  QString selected;
  const std::string other = Dir("long") + "/parts.db";
  WorkFileDialog([&](QFileDialog& dialog) {
    // The dialog is only reachable while open, so its folder, name and selection are copied out
    // inside the answer.
    folder = dialog.directory().absolutePath();
    if (QLineEdit* box = NameBox(dialog)) {
      name = box->text();
      selected = box->selectedText();
    }
    // Typed over the selected name.
    if (QLineEdit* box = FocusedNameBox(dialog)) {
      // Typing over the selected name replaces it with the whole new path; Enter then asks the
      // dialog to accept it.
      QTest::keyClicks(box, Native(other));
      QTest::keyClick(box, Qt::Key_Return);
    }
    if (dialog.isVisible()) {
      ADD_FAILURE() << "the dialog refused " << NameBox(dialog)->text().toStdString();
      dialog.reject();
    }
  });
  // The reopened dialog must start in the folder of the file chosen before, with that file's name
  // in the box and wholly selected.
  EXPECT_EQ(folder, Native(Dir("tables")));
  EXPECT_EQ(name, QStringLiteral("orders.db"));
  EXPECT_EQ(selected, QStringLiteral("orders.db"));
  EXPECT_EQ(form().TableLocEdit->text(), Native(other));
  // The figures on the window must match those expected for the newly chosen file, not the old
  // one.
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(other));
}

// ---------------------------------------------------------------------------
// Names and paths wider than their boxes: cut in the middle where shown,
// whole in the tooltip, and whole where the program reads them.

struct LongTextCase {
  // Test name, also used as the printed case name.
  const char* name;
  // Makes the window show the text; returns the control and the text.
  std::function<std::pair<QWidget*, QString>(WindowShown&)> show;
  // Whether the text is wider than its control: true demands an ellipsis in the middle and a
  // tooltip, false demands the whole text and no tooltip.
  bool cut;
};

// gtest prints a failing case by its name rather than by the bytes of the struct.
void PrintTo(const LongTextCase& c, std::ostream* out) { *out << c.name; }

// The helpers are static so the lambdas in the suite's rows, which hold no fixture, can call them
// with the fixture handed in.
class WindowLongText : public WindowShown, public ::testing::WithParamInterface<LongTextCase> {
 public:
  // Picks DEMO's table `table`, a copy of orders.db under that name.
  static std::pair<QWidget*, QString> Table(WindowShown& fx, const char* table) {
    // The cast holds because the test passes its own WindowLongText fixture as fx.
    auto& self = static_cast<WindowLongText&>(fx);
    // Copied only when missing, since std::filesystem::copy_file with default options fails when
    // the target already exists; orders.db itself is never copied.
    if (!std::filesystem::exists(self.TablePath(table)))
      std::filesystem::copy_file(self.TablePath("orders.db"), self.TablePath(table));
    self.PickAlias(kDemoAlias);
    self.PickTable(table);
    return {self.form().TableCombo, QString::fromUtf8(table)};
  }
  // Picks an alias; the whole text expected is its native form.
  static std::pair<QWidget*, QString> Alias(WindowShown& fx, const std::string& alias) {
    auto& self = static_cast<WindowLongText&>(fx);
    self.PickAlias(alias);
    return {self.form().AliasCombo, Native(alias)};
  }
  // Makes the folders, copies orders.db under the given name there and picks that file; the
  // expected text is the full native path.
  static std::pair<QWidget*, QString> Location(WindowShown& fx, const char* folders, const char* table) {
    auto& self = static_cast<WindowLongText&>(fx);
    const std::string dir = self.Dir(folders);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(self.TablePath("orders.db"), dir + "/" + table);
    self.PickFile(dir + "/" + table);
    return {self.form().TableLocEdit, Native(dir + "/" + table)};
  }
};

INSTANTIATE_TEST_SUITE_P(
    Texts, WindowLongText,
    ::testing::Values(
        LongTextCase{"TableName",
                     [](WindowShown& fx) { return WindowLongText::Table(fx, "damaged_no_header.db"); },
                     true},
        LongTextCase{"ShortTableName", [](WindowShown& fx) { return WindowLongText::Table(fx, "orders.db"); }, false},
        LongTextCase{"AliasOfThirtyTwoBytes", [](WindowShown& fx) { return WindowLongText::Alias(fx, kLongAlias); },
                     true},
        LongTextCase{"ShortAlias", [](WindowShown& fx) { return WindowLongText::Alias(fx, kDemoAlias); }, false},
        LongTextCase{"Location",
                     [](WindowShown& fx) {
                       // Both folder names and the file name are long so the full path is wider
                       // than the location box.
                       return WindowLongText::Location(
                           fx, "a_folder_with_a_rather_long_name/and_another_one_below_it",
                           "orders_of_the_last_business_year.db");
                     },
                     true},
        LongTextCase{"ShortLocation", [](WindowShown& fx) { return WindowLongText::Location(fx, "s", "o.db"); },
                     false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowLongText, IsCutInTheMiddleWithTheWholeTextInTheTooltip) {
  QWidget* control = nullptr;
  QString whole;
  // Showing the text must raise no message box; the helper's control and whole text are copied out
  // for the checks.
  ExpectNoMessageBox([&] { std::tie(control, whole) = GetParam().show(*this); });
  ASSERT_NE(control, nullptr);
  // The drawn text is checked with focus elsewhere than the control.
  ASSERT_NE(QApplication::focusWidget(), control);

  // What the program reads stays whole.
  if (auto* combo = qobject_cast<QComboBox*>(control)) {
    EXPECT_EQ(combo->currentText(), whole);
    // The current item's tooltip holds the whole text only when it is cut, and is empty otherwise.
    EXPECT_EQ(combo->itemData(combo->currentIndex(), Qt::ToolTipRole).toString(), GetParam().cut ? whole : QString());
  } else {
    EXPECT_EQ(static_cast<QLineEdit*>(control)->text(), whole);
  }
  // The control's own tooltip follows the same rule.
  EXPECT_EQ(control->toolTip(), GetParam().cut ? whole : QString());

  const QFontMetrics metrics = control->fontMetrics();
  // The text draws the control made when painted, each with the string and the rectangle it was
  // drawn in.
  std::vector<vcl::test::TextRecorder::Drawn> drawn = DrawnTexts(*control);
  if (!GetParam().cut) {
    // A line edit draws its own text; a combo box's style draws the choice.
    for (const auto& text : drawn) EXPECT_EQ(text.text, whole);
    return;
  }
  // A cut text must come out as exactly one string.
  ASSERT_EQ(drawn.size(), 1u);
  const QString shown = drawn.front().text;
  // The mark is U+2026, the horizontal ellipsis; a position above 0 means the kept start is not
  // empty.
  const qsizetype mark = shown.indexOf(QChar(0x2026));
  ASSERT_GT(mark, 0) << shown.toStdString();
  const QString start = shown.left(mark);
  const QString end = shown.mid(mark + 1);
  // The kept start and end must be the true start and end of the whole text, e.g.
  // "damaged_…header.db" for "damaged_no_header.db".
  EXPECT_TRUE(whole.startsWith(start)) << shown.toStdString();
  EXPECT_TRUE(whole.endsWith(end)) << shown.toStdString();
  // A non-empty end rules out a text merely cut at its right edge.
  EXPECT_FALSE(end.isEmpty()) << shown.toStdString();
  // The shown string fits the width it was drawn in, and that rectangle lies inside the control.
  EXPECT_LE(metrics.horizontalAdvance(shown), drawn.front().rect.width());
  EXPECT_TRUE(control->rect().contains(drawn.front().rect)) << shown.toStdString();
}

}  // namespace
}  // namespace mendwell::test
