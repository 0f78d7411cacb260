#include "vcl/open_dialog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <ostream>
#include <string>

#include "tests/nex/nex_test_support.h"
#include "tests/vcl/gui_test_support.h"

namespace vcl {
namespace {

using nex::test::TempDir;
using nex::test::WriteFile;
using test::GuiTest;
using test::ModalAnswerer;

struct FilterCase {
  const char* name;
  QString filter;
  QStringList expected;
};

// Test names and messages show the case name.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class OpenDialogFilter : public ::testing::TestWithParam<FilterCase> {};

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
  if (dialog.isVisible()) {
    ADD_FAILURE() << "the dialog refused " << file.toStdString() << ": " << complaint.toStdString();
    dialog.reject();
  }
}

QString Native(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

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
  ModalAnswerer<QFileDialog> cancelFirst([](QFileDialog& shown) { shown.reject(); });
  EXPECT_FALSE(dialog_.Execute());
  ASSERT_TRUE(cancelFirst.answered());
  EXPECT_TRUE(dialog_.FileName().isEmpty());

  ModalAnswerer<QFileDialog> pick(
      [&](QFileDialog& shown) { Choose(shown, Path("second/parts.db")); });
  ASSERT_TRUE(dialog_.Execute());

  ModalAnswerer<QFileDialog> cancelAgain([](QFileDialog& shown) { shown.reject(); });
  EXPECT_FALSE(dialog_.Execute());
  ASSERT_TRUE(cancelAgain.answered());
  EXPECT_EQ(dialog_.FileName(), Path("second/parts.db"));
}

TEST_F(OpenDialogUse, NextUseStartsInTheFolderOfTheLastChoiceWithTheSameDialog) {
  dialog_.setInitialDir(Path("second"));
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
  EXPECT_EQ(startDir, Path("first"));
  EXPECT_NE(firstDialog.data(), nullptr) << "the dialog must outlive one use";
  EXPECT_EQ(secondDialog, firstDialog.data());
}

TEST(OpenDialogLifetime, DialogDiesWithItsOwner) {
  QPointer<QFileDialog> inner;
  {
    TOpenDialog dialog(nullptr, QStringLiteral("OpenDialog7"));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QStringLiteral("OpenDialog7")) {
        inner = qobject_cast<QFileDialog*>(widget);
      }
    }
    ASSERT_NE(inner.data(), nullptr);
  }
  EXPECT_EQ(inner.data(), nullptr);
}

TEST(OpenDialogLifetime, ParentMayDeleteTheDialogFirst) {
  auto* parent = new QWidget;
  TOpenDialog dialog(parent);
  delete parent;  // takes the QFileDialog with it
  EXPECT_FALSE(dialog.Execute());
}

}  // namespace
}  // namespace vcl
