// Shared pieces of the main window's tests: answering modal dialogs while
// they run, a temporary engine configuration with real tables, the window
// (and the About box) built on it, and a snapshot of everything the window
// shows so a test can say exactly what an action changed.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/nex/nex_test_support.h"
#include "tests/vcl/gui_test_support.h"

#include "app/about.h"
#include "app/main_window/main_form.h"
#include "app/main_window/nexutil.h"
#include "cli/structure_spec.h"
#include "nex/listing.h"
#include "nex/session.h"
#include "nex/table.h"
#include "ravlin/ravlin.h"
#include "tambril/records.h"
#include "tambril/value.h"
#include "vcl/gauge.h"
#include "vcl/screen.h"

// Readable QStrings in failure messages (found by argument-dependent lookup).
inline void PrintTo(const QStringList& list, std::ostream* out) {
  *out << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace mendwell::test {

using nex::test::TempDir;
using nex::test::WriteFile;
using vcl::test::ModalAnswerer;
using vcl::test::Others;
using vcl::test::ShownBox;


// Runs `action`, which must show exactly one message box, and answers that
// box with its OK button. Returns what the box showed; nullopt (and a test
// failure) when no box came.
inline std::optional<ShownBox> AnswerMessageBox(const std::function<void()>& action) {
  std::optional<ShownBox> shown;
  ModalAnswerer<QMessageBox> answerer([&](QMessageBox& box) {
    shown = ShownBox{box.windowTitle(), box.text(), box.icon(), box.standardButtons()};
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) {
      ok->click();
    } else {
      box.close();
    }
  });
  action();
  EXPECT_TRUE(answerer.answered()) << "no message box came; other modal widget: "
                                   << answerer.unexpected().toStdString();
  return shown;
}

// Runs `action` and fails the test if it shows any modal widget (which is
// closed, so the test goes on).
inline void ExpectNoModal(const std::function<void()>& action) {
  QString shown;
  ModalAnswerer<QWidget> answerer([&](QWidget& modal) {
    shown = QString::fromLatin1(modal.metaObject()->className()) + " \"" + modal.windowTitle() + "\"";
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) shown += ": " + box->text();
    modal.close();
  });
  action();
  EXPECT_FALSE(answerer.answered()) << "a modal widget came: " << shown.toStdString();
}

// Runs `action` and fails the test if it shows a message box (which is
// answered, so the test goes on); other dialogs are left to their own
// answerers.
inline void ExpectNoMessageBox(const std::function<void()>& action) {
  QString shown;
  ModalAnswerer<QMessageBox> answerer(
      [&](QMessageBox& box) {
        shown = box.windowTitle() + ": " + box.text();
        box.close();
      },
      Others::kLeave);
  action();
  EXPECT_FALSE(answerer.answered()) << "a message box came: " << shown.toStdString();
}

// Answers an open-file dialog as a user would, by typing `file` and
// confirming. The name field ignores selectFile() while it has the focus,
// hence clearFocus. A dialog that refuses the file is cancelled, so the test
// fails rather than hangs.
inline void ChooseInFileDialog(QFileDialog& dialog, const QString& file) {
  if (QWidget* focused = dialog.focusWidget()) focused->clearFocus();
  dialog.selectFile(file);
  static_cast<QDialog&>(dialog).accept();  // QFileDialog's own is protected
  if (dialog.isVisible()) {
    ADD_FAILURE() << "the dialog refused " << file.toStdString();
    dialog.reject();
  }
}

// ---------------------------------------------------------------------------
// Files, environment and tables

inline QString Native(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// Restores NEX_CONFIG on destruction.
class ConfigEnvGuard {
 public:
  ConfigEnvGuard() {
    if (const char* value = std::getenv("NEX_CONFIG")) saved_ = value;
  }
  ~ConfigEnvGuard() {
    if (saved_) {
      setenv("NEX_CONFIG", saved_->c_str(), 1);
    } else {
      unsetenv("NEX_CONFIG");
    }
  }
  ConfigEnvGuard(const ConfigEnvGuard&) = delete;
  ConfigEnvGuard& operator=(const ConfigEnvGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Creates an empty table from its command-line spelling, with `auxPasswords`
// auxiliary password entries.
inline void MakeTable(const std::string& path, const tambril::cli::StructureSpec& spec, int auxPasswords = 0) {
  tambril::TableStructure s = tambril::cli::ParseStructure(spec);
  for (int i = 0; i < auxPasswords; ++i) {
    tambril::AuxPassword a;
    a.name = "clerk" + std::to_string(i);
    a.rights = tambril::kRightRead;
    a.hash = "not-a-real-hash";
    s.auxPasswords.push_back(a);
  }
  nex::CreateTable(path, s);
}

// Appends records given as text cells in the command-line tool's dialect,
// one row per record; an empty cell leaves the field absent.
inline void AppendRows(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  const tambril::TableStructure s = nex::Table(path).structure();
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  tambril::RecordSet records(layout.recordSize);
  for (const auto& row : rows) {
    std::uint8_t* r = records.appendZeroed();
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (row[f].empty()) continue;
      if (auto why = tambril::ParseValue(s.fields[f], row[f], r + layout.offsets[f]))
        throw std::runtime_error("field " + s.fields[f].name + ": " + *why);
      tambril::SetFieldPresent(r, f, true);
    }
  }
  nex::AppendRecords(path, std::move(records));
}

// The ten figures as the window should show them, in label order
// FieldsLB, RecSizeLB, IndexLB, ValidLB, RefLB, RestructLB, AuxPassLB,
// CodePageLB, BlockSizeLB, TabLvlLB.
inline QStringList FigureTexts(const std::string& tablePath) {
  const tambril::TableFigures f = nex::Table(tablePath).figures();
  QStringList out;
  for (unsigned v : {f.fields, f.recordSize, f.indexes, f.validities, f.references, f.restructureVersion,
                     f.auxPasswords, f.codePage, f.blockSize, f.tableLevel})
    out << QString::number(v);
  return out;
}

inline QStringList Zeros() { return QStringList(10, QStringLiteral("0")); }

// ---------------------------------------------------------------------------
// What the window shows

struct WindowState {
  QStringList aliases;
  int aliasIndex = -1;
  QStringList tables;
  int tableIndex = -1;
  QString location;
  bool verifyEnabled = false;
  bool rebuildEnabled = false;
  QStringList figures;  // the ten value labels
  QString message;
  std::array<int, 4> gauges{};  // header, indexes, data, rebuild

  bool operator==(const WindowState&) const = default;
};

inline void PrintTo(const WindowState& s, std::ostream* out) {
  *out << "{aliases=" << s.aliases.join(',').toStdString() << " aliasIndex=" << s.aliasIndex
       << " tables=" << s.tables.join(',').toStdString() << " tableIndex=" << s.tableIndex
       << " location=\"" << s.location.toStdString() << "\" verify=" << s.verifyEnabled
       << " rebuild=" << s.rebuildEnabled << " figures=" << s.figures.join(',').toStdString() << " message=\""
       << s.message.toStdString() << "\" gauges=" << s.gauges[0] << ',' << s.gauges[1] << ',' << s.gauges[2] << ','
       << s.gauges[3] << '}';
}

inline QStringList Items(const QComboBox& combo) {
  QStringList out;
  for (int i = 0; i < combo.count(); ++i) out << combo.itemText(i);
  return out;
}

inline std::array<QLabel*, 10> ValueLabels(const TMainForm& f) {
  return {f.FieldsLB, f.RecSizeLB, f.IndexLB, f.ValidLB, f.RefLB, f.RestructLB, f.AuxPassLB, f.CodePageLB,
          f.BlockSizeLB, f.TabLvlLB};
}

inline std::array<vcl::TGauge*, 4> Gauges(const TMainForm& f) {
  return {f.PBHeader, f.PBIndexes, f.PBData, f.PBRebuild};
}

inline WindowState Snapshot(const TMainForm& f) {
  WindowState s;
  s.aliases = Items(*f.AliasCombo);
  s.aliasIndex = f.AliasCombo->currentIndex();
  s.tables = Items(*f.TableCombo);
  s.tableIndex = f.TableCombo->currentIndex();
  s.location = f.TableLocEdit->text();
  s.verifyEnabled = f.VerifyBtn->isEnabled();
  s.rebuildEnabled = f.RebuildBtn->isEnabled();
  for (QLabel* l : ValueLabels(f)) s.figures << l->text();
  s.message = f.Message();  // the whole text, also where the line shows it cut
  for (std::size_t i = 0; i < 4; ++i) s.gauges[i] = Gauges(f)[i]->progress();
  return s;
}

// The engine's table list of an alias, as the window should show it.
inline QStringList EngineTables(const std::string& alias) {
  std::vector<std::string> names;
  EXPECT_EQ(nex::ListTables(alias.c_str(), "*.*", true, false, names), 0) << alias;
  QStringList out;
  for (const std::string& n : names) out << Native(n);
  return out;
}

// ---------------------------------------------------------------------------
// The window on a temporary configuration

// Aliases of the standard configuration, in configuration order.
inline const std::string kDemoAlias = "DEMO";
inline const std::string kEmptyAlias = "EMPTY";
inline const std::string kLongAlias = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 bytes, the most a name holds
inline const std::string kGoneAlias = "GONE";

// Base of every test here. Builds, under a temporary directory:
//   tables/  customers.db, orders.db, Notes.DB (tables with different
//            figures), broken.db (named like a table, holds none),
//            readme.txt (not a table)
//   long/    parts.db
//   gone/    items.db
//   empty/   readme.txt only
// and a configuration whose STANDARD aliases DEMO, EMPTY, the 32-byte one
// and GONE name those directories, mixed with aliases of other types.
// At the end it closes every window and fails a test that left one open.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* d : {"tables", "long", "gone", "empty"}) fs::create_directories(root_.path() / d);

    tambril::cli::StructureSpec customers;
    customers.fields = {"CustNo:long:key", "Name:alpha(30):required", "City:alpha(20)", "Since:date:min=1990-01-01"};
    customers.indexes = {"ByCity=City"};
    customers.blockSize = 2048;
    customers.codePage = 1252;
    MakeTable(TablePath("customers.db"), customers);

    tambril::cli::StructureSpec orders;
    orders.fields = {"OrderNo:long:key", "CustNo:long", "Amount:money:min=0", "Note:alpha(200)",
                     "Placed:timestamp"};
    orders.indexes = {"ByCust=CustNo", "ByPlaced=Placed"};
    orders.references = {"Customer=CustNo:customers.db:CustNo"};
    orders.blockSize = 8192;
    MakeTable(TablePath("orders.db"), orders, 2);

    tambril::cli::StructureSpec notes;
    notes.fields = {"Text:alpha(10)"};
    notes.blockSize = 1024;
    MakeTable(TablePath("Notes.DB"), notes);

    WriteFile(root_.path() / "tables" / "broken.db", "this file only looks like a table by its name\n");
    WriteFile(root_.path() / "tables" / "readme.txt", "not a table\n");
    WriteFile(root_.path() / "empty" / "readme.txt", "not a table\n");

    tambril::cli::StructureSpec parts;
    parts.fields = {"PartNo:alpha(10):key", "Description:alpha(40):required", "Price:money:min=0.01:max=99999"};
    parts.indexes = {"ByDescription=Description:unique"};
    parts.blockSize = 4096;
    parts.codePage = 437;
    MakeTable((root_.path() / "long" / "parts.db").string(), parts, 1);

    tambril::cli::StructureSpec items;
    items.fields = {"ItemNo:autoinc:key", "Label:alpha(20)"};
    MakeTable((root_.path() / "gone" / "items.db").string(), items);
  }

  void TearDown() override {
    CloseWindows();
    vcl::test::GuiTest::CloseLeftOpenWindows();
    if (nex::SessionActive()) {
      ADD_FAILURE() << "the engine session outlived the window";
      nex::SessionEnd();
    }
  }

  std::string Dir(const char* name) const { return (root_.path() / name).string(); }
  std::string TablePath(const char* table) const { return Dir("tables") + "/" + table; }

  // The standard configuration described above.
  std::string StandardConfig() const {
    return "; the window offers only aliases of TYPE STANDARD, spelt exactly so\n"
           "[" + kDemoAlias + "]\nTYPE=STANDARD\nPATH=" + Dir("tables") + "\n"
           "[ARCHIVE]\nTYPE=ARCHIVE\nPATH=" + Dir("tables") + "\n"
           "[" + kEmptyAlias + "]\nTYPE=STANDARD\nPATH=" + Dir("empty") + "\n"
           "[lowercase]\nTYPE=standard\nPATH=" + Dir("tables") + "\n"
           "[" + kLongAlias + "]\nTYPE=STANDARD\nPATH=" + Dir("long") + "\n"
           "[Mixed]\nTYPE=Standard\nPATH=" + Dir("long") + "\n"
           "[" + kGoneAlias + "]\nTYPE=STANDARD\nPATH=" + Dir("gone") + "\n";
  }

  // Points NEX_CONFIG at a file holding `text`.
  void UseConfig(const std::string& text) {
    const std::filesystem::path file = root_.path() / "nex.ini";
    WriteFile(file, text);
    setenv("NEX_CONFIG", file.c_str(), 1);
  }

  // Builds the window (and the About box, as the program does) on the
  // standard configuration, or on the configuration already chosen.
  void Build(bool standardConfig = true) {
    if (standardConfig) UseConfig(StandardConfig());
    form_ = std::make_unique<TMainForm>();
    about_ = std::make_unique<TAboutForm>();
  }
  // Build, failing the test if the window reports an error while starting.
  void Open(bool standardConfig = true) {
    ExpectNoMessageBox([&] { Build(standardConfig); });
  }

  // Shows the window and waits until it is the active window.
  void ShowActive() {
    form().show();
    form().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
  }

  void CloseWindows() {
    about_.reset();
    AboutForm = nullptr;
    form_.reset();
    // The global outlives the window; nothing may reach the old one.
    MainForm = nullptr;
  }

  TMainForm& form() { return *form_; }

  // A choice in a list as the user makes it: the item becomes current and
  // the combo reports it as activated.
  static void Activate(QComboBox& combo, const QString& text) {
    const int i = combo.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_GE(i, 0) << "no item " << text.toStdString();
    combo.setCurrentIndex(i);
    emit combo.activated(i);
  }
  void PickAlias(const std::string& alias) { Activate(*form().AliasCombo, Native(alias)); }
  void PickTable(const char* table) { Activate(*form().TableCombo, QString::fromUtf8(table)); }

  // Clicks "By Directory..." and confirms `path` in the dialog.
  void PickFile(const std::string& path) {
    ModalAnswerer<QFileDialog> answerer([&](QFileDialog& dialog) { ChooseInFileDialog(dialog, Native(path)); });
    form().ByDirectBtn->click();
    EXPECT_TRUE(answerer.answered()) << "no file dialog; other modal widget: " << answerer.unexpected().toStdString();
  }

  // Clicks "By Directory..." and cancels the dialog.
  void CancelFileDialog() {
    ModalAnswerer<QFileDialog> answerer([](QFileDialog& dialog) { dialog.reject(); });
    form().ByDirectBtn->click();
    EXPECT_TRUE(answerer.answered()) << "no file dialog; other modal widget: " << answerer.unexpected().toStdString();
  }

  // A status that is not the cleared one, so clearing it shows.
  void DirtyStatus() {
    form().MessageLB->setText(QStringLiteral("an earlier message"));
    int value = 10;
    for (vcl::TGauge* g : Gauges(form())) g->setProgress(value += 10);
  }

  TempDir root_;
  ConfigEnvGuard env_;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<TAboutForm> about_;
};

}  // namespace mendwell::test
