// Choosing a table: by alias and table name, or by file through the
// "By Directory..." dialog; and what a failing choice leaves behind.
#include <QTest>

#include "app/main_window/command_support.h"
#include "tests/app/app_test_support.h"

namespace mendwell::test {
namespace {

// The window is expected to open with exactly these four aliases, in this order, and with no alias
// chosen (index -1). Until the user picks one, no table list is loaded.
TEST_F(WindowTest, OffersOnlyStandardAliasesInConfigurationOrder) {
  Open();
  EXPECT_EQ(Items(*form().AliasCombo),
            (QStringList{Native(kDemoAlias), Native(kEmptyAlias), Native(kLongAlias), Native(kGoneAlias)}));
  // Position 2 in this list is kLongAlias, the same index that AfterAlias receives below for that
  // alias.
  EXPECT_EQ(form().AliasCombo->currentIndex(), -1);
  // The 32-byte name is whole: its record field has no terminator.
  EXPECT_EQ(form().AliasCombo->itemText(2).size(), 32);
}

// A table of selection steps. Each case starts from the window after
// `prepare` (and a status that is not the cleared one), runs `act`, and
// states the whole window's state as a change of the state before `act`.
struct SelectionCase {
  // Used by PrintTo and by the name generator of INSTANTIATE_TEST_SUITE_P. It must therefore be
  // unique within the table and a valid test-name part.
  const char* name;
  // Runs before the snapshot is taken, so its effects are part of `before` and are never checked
  // themselves.
  std::function<void(WindowTest&)> prepare;
  // The only step whose effect is compared.
  std::function<void(WindowTest&)> act;
  // Called after `act` with the fixture, for paths, and the snapshot from before `act`. It returns
  // the entire expected window state, so every field it leaves untouched must come out equal to
  // its value before `act`.
  std::function<WindowState(const WindowTest&, WindowState before)> expected;
};

// Lets gtest print a failing case by its name instead of dumping the bytes of a struct that holds
// std::function members.
void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

// Gives the protected helpers to the case table.
class SelectionSteps : public WindowTest {
 public:
  // The case table's lambdas are not members of a fixture, so they cannot call WindowTest's
  // protected helpers directly. Each static helper downcasts to SelectionSteps to reach them. The
  // object is always a WindowSelection, which derives from SelectionSteps.
  static void Alias(WindowTest& fx, const std::string& alias) { static_cast<SelectionSteps&>(fx).PickAlias(alias); }
  static void Table(WindowTest& fx, const char* table) { static_cast<SelectionSteps&>(fx).PickTable(table); }
  static void File(WindowTest& fx, const std::string& path) { static_cast<SelectionSteps&>(fx).PickFile(path); }
  static void Cancel(WindowTest& fx) { static_cast<SelectionSteps&>(fx).CancelFileDialog(); }
  static std::string DirOf(const WindowTest& fx, const char* name) {
    return static_cast<const SelectionSteps&>(fx).WindowTest::Dir(name);
  }
  static std::string PathOf(const WindowTest& fx, const char* table) {
    return static_cast<const SelectionSteps&>(fx).TablePath(table);
  }
};

// Each TEST_P instance of this fixture receives one SelectionCase through GetParam().
class WindowSelection : public SelectionSteps, public ::testing::WithParamInterface<SelectionCase> {};

using S = SelectionSteps;

// Chosen alias: its tables listed, nothing chosen from them, no figures, a
// clear status.
WindowState AfterAlias(WindowState s, int aliasIndex, const std::string& alias) {
  // This is the index in the alias box order checked by the first test: 0 for kDemoAlias, 1 for
  // kEmptyAlias, 2 for kLongAlias.
  s.aliasIndex = aliasIndex;
  // The expected list is the engine's own listing of the alias rather than a fixed list, so these
  // cases follow whatever order and names the engine returns.
  s.tables = EngineTables(alias);
  s.tableIndex = -1;
  // Choosing an alias drops any earlier location and disables both commands. This applies even
  // when the same alias is chosen again.
  s.location.clear();
  s.verifyEnabled = s.rebuildEnabled = false;
  s.figures = Zeros();
  // Clearing the message and zeroing the gauges only shows up because the runner dirties the
  // status before `before` is taken.
  s.message.clear();
  s.gauges = {0, 0, 0, 0};
  return s;
}

// Chosen table or file at `path`: located, commands on, status clear;
// figures of `figuresOf` (the earlier ones when the file is no table).
WindowState AfterTable(WindowState s, const std::string& path, const QStringList& figures) {
  // The alias index and the table list are kept from `s`, so choosing a table leaves the alias box
  // and its list as they were. Callers set tableIndex themselves before calling.
  s.location = Native(path);
  s.verifyEnabled = s.rebuildEnabled = true;
  s.figures = figures;
  s.message.clear();
  s.gauges = {0, 0, 0, 0};
  return s;
}

WindowState AfterFile(WindowState s, const std::string& path, const QStringList& figures) {
  // The table state is applied first, then the alias part is dropped. A file chosen by directory
  // belongs to no alias, so the alias box shows no choice and the table list is emptied.
  s = AfterTable(std::move(s), path, figures);
  s.aliasIndex = -1;
  s.tables.clear();
  s.tableIndex = -1;
  return s;
}

// A chosen table whose structure cannot be read: no figures (never the
// earlier table's), and the message line gives the engine's reason.
WindowState Unreadable(WindowState s, nex::Result code) {
  // The failing cases pass the earlier figures into AfterTable, so it is this overwrite that makes
  // the expectation demand cleared figures. A window that kept the previous table's figures would
  // fail the comparison.
  s.figures = Zeros();
  // The expected message is this fixed prefix followed by PlainReason(code). For example,
  // kNotATable is used for broken.db and kNotFound for a table deleted after listing.
  s.message = QStringLiteral("The table's structure cannot be read: ") + PlainReason(code);
  return s;
}

// The last argument turns each case's name into the test name, for example
// Steps/WindowSelection.FileReplacesAliasChoice.
INSTANTIATE_TEST_SUITE_P(
    Steps, WindowSelection,
    ::testing::Values(
        SelectionCase{"FirstAliasListsItsTables", [](WindowTest&) {}, [](WindowTest& fx) { S::Alias(fx, kDemoAlias); },
                      [](const WindowTest&, WindowState s) { return AfterAlias(s, 0, kDemoAlias); }},
        SelectionCase{"AnotherAliasReplacesTableAndFigures",
                      [](WindowTest& fx) {
                        // A table is chosen first, so switching alias must visibly clear the table
                        // index, location and figures.
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "orders.db");
                      },
                      [](WindowTest& fx) { S::Alias(fx, kLongAlias); },
                      [](const WindowTest&, WindowState s) { return AfterAlias(s, 2, kLongAlias); }},
        SelectionCase{"AliasWithoutTables",
                      [](WindowTest& fx) {
                        // A table of another alias is chosen first, so the empty alias has a list,
                        // a location and figures to clear.
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "customers.db");
                      },
                      [](WindowTest& fx) { S::Alias(fx, kEmptyAlias); },
                      [](const WindowTest&, WindowState s) {
                        s = AfterAlias(s, 1, kEmptyAlias);
                        // Guards the case itself: if the engine listed tables for kEmptyAlias,
                        // this would no longer test an alias without tables.
                        EXPECT_TRUE(s.tables.isEmpty());
                        return s;
                      }},
        SelectionCase{"SameAliasAgainStartsOver",
                      [](WindowTest& fx) {
                        // The expected state is that of a first choice, so picking the alias
                        // already shown must still reset the chosen table, the location and the
                        // figures.
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "customers.db");
                      },
                      [](WindowTest& fx) { S::Alias(fx, kDemoAlias); },
                      [](const WindowTest&, WindowState s) { return AfterAlias(s, 0, kDemoAlias); }},
        SelectionCase{"TableShowsItsPathAndFigures", [](WindowTest& fx) { S::Alias(fx, kDemoAlias); },
                      [](WindowTest& fx) { S::Table(fx, "orders.db"); },
                      [](const WindowTest& fx, WindowState s) {
                        // The index is looked up in the listed tables, not hard-coded. In the
                        // engine order checked further down (Notes.DB, broken.db, customers.db,
                        // orders.db), orders.db is index 3.
                        s.tableIndex = static_cast<int>(s.tables.indexOf(QStringLiteral("orders.db")));
                        return AfterTable(s, S::PathOf(fx, "orders.db"), FigureTexts(S::PathOf(fx, "orders.db")));
                      }},
        SelectionCase{"AnotherTableOfTheSameAlias",
                      [](WindowTest& fx) {
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "orders.db");
                      },
                      [](WindowTest& fx) { S::Table(fx, "Notes.DB"); },
                      [](const WindowTest& fx, WindowState s) {
                        // In the same order Notes.DB is index 0, so this moves the table box from
                        // 3 to 0.
                        s.tableIndex = static_cast<int>(s.tables.indexOf(QStringLiteral("Notes.DB")));
                        return AfterTable(s, S::PathOf(fx, "Notes.DB"), FigureTexts(S::PathOf(fx, "Notes.DB")));
                      }},
        SelectionCase{"TableOfThirtyTwoByteAlias", [](WindowTest& fx) { S::Alias(fx, kLongAlias); },
                      [](WindowTest& fx) { S::Table(fx, "parts.db"); },
                      [](const WindowTest& fx, WindowState s) {
                        // The long alias lists only parts.db, as the keyboard test below also
                        // expects, so its index is 0.
                        const std::string path = S::DirOf(fx, "long") + "/parts.db";
                        s.tableIndex = 0;
                        return AfterTable(s, path, FigureTexts(path));
                      }},
        SelectionCase{"TableThatIsNoTableShowsNoFiguresAndWhy",
                      [](WindowTest& fx) {
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "customers.db");
                      },
                      [](WindowTest& fx) { S::Table(fx, "broken.db"); },
                      [](const WindowTest& fx, WindowState s) {
                        // The commands are still expected to be on and the location set for a
                        // table whose structure cannot be read. Only the figures and message
                        // differ from a readable table.
                        s.tableIndex = static_cast<int>(s.tables.indexOf(QStringLiteral("broken.db")));
                        return Unreadable(AfterTable(s, S::PathOf(fx, "broken.db"), s.figures), nex::kNotATable);
                      }},
        SelectionCase{"TableDeletedSinceListedShowsNoFiguresAndWhy",
                      [](WindowTest& fx) {
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "orders.db");
                        // The file is removed after the alias listing was taken, so customers.db
                        // is still in the table box when it is chosen. The engine then reports
                        // kNotFound.
                        std::filesystem::remove(S::PathOf(fx, "customers.db"));
                      },
                      [](WindowTest& fx) { S::Table(fx, "customers.db"); },
                      [](const WindowTest& fx, WindowState s) {
                        s.tableIndex = static_cast<int>(s.tables.indexOf(QStringLiteral("customers.db")));
                        return Unreadable(AfterTable(s, S::PathOf(fx, "customers.db"), s.figures), nex::kNotFound);
                      }},
        SelectionCase{"FileReplacesAliasChoice",
                      [](WindowTest& fx) {
                        // A file from the long alias's directory replaces a demo alias choice. The
                        // expected state has alias index -1 and an empty table list.
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "customers.db");
                      },
                      [](WindowTest& fx) { S::File(fx, S::DirOf(fx, "long") + "/parts.db"); },
                      [](const WindowTest& fx, WindowState s) {
                        const std::string path = S::DirOf(fx, "long") + "/parts.db";
                        return AfterFile(s, path, FigureTexts(path));
                      }},
        SelectionCase{"FileWithoutEarlierChoice", [](WindowTest&) {},
                      [](WindowTest& fx) { S::File(fx, S::PathOf(fx, "orders.db")); },
                      [](const WindowTest& fx, WindowState s) {
                        // With no earlier choice the alias part is already empty, so AfterFile
                        // changes only the location, commands, figures and status.
                        return AfterFile(s, S::PathOf(fx, "orders.db"), FigureTexts(S::PathOf(fx, "orders.db")));
                      }},
        SelectionCase{"FileThatIsNoTableShowsNoFiguresAndWhy",
                      [](WindowTest& fx) {
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "orders.db");
                      },
                      [](WindowTest& fx) { S::File(fx, S::PathOf(fx, "broken.db")); },
                      [](const WindowTest& fx, WindowState s) {
                        // The same broken.db, reached by path instead of through an alias, is
                        // expected to fail the same way with kNotATable.
                        return Unreadable(AfterFile(s, S::PathOf(fx, "broken.db"), s.figures), nex::kNotATable);
                      }},
        SelectionCase{"FileOfRandomBytesShowsNoFiguresAndWhy",
                      [](WindowTest& fx) {
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "orders.db");
                        // 8192 bytes of xorshift32 output with shifts 13, 17 and 5. Each byte is
                        // the low 8 bits of the state after one step. A fixed nonzero seed gives
                        // the same file on every run; a zero seed would stay zero forever.
                        std::string bytes(8192, '\0');
                        std::uint32_t x = 2463534242u;  // xorshift: the same bytes every run
                        for (char& c : bytes) {
                          x ^= x << 13;
                          x ^= x >> 17;
                          x ^= x << 5;
                          c = static_cast<char>(x);
                        }
                        // The act step reaches the file through PathOf(fx, "random.db"), so it is
                        // written into the "tables" directory.
                        WriteFile(S::DirOf(fx, "tables") + "/random.db", bytes);
                      },
                      [](WindowTest& fx) { S::File(fx, S::PathOf(fx, "random.db")); },
                      [](const WindowTest& fx, WindowState s) {
                        return Unreadable(AfterFile(s, S::PathOf(fx, "random.db"), s.figures), nex::kNotATable);
                      }},
        SelectionCase{"FileDialogCancelledChangesNothing",
                      [](WindowTest& fx) {
                        S::Alias(fx, kDemoAlias);
                        S::Table(fx, "customers.db");
                      },
                      [](WindowTest& fx) { S::Cancel(fx); }, [](const WindowTest&, WindowState s) { return s; }},
        SelectionCase{"FileDialogCancelledAfterFileChangesNothing",
                      [](WindowTest& fx) { S::File(fx, S::PathOf(fx, "customers.db")); },
                      [](WindowTest& fx) { S::Cancel(fx); }, [](const WindowTest&, WindowState s) { return s; }},
        SelectionCase{"AliasAfterFileListsTablesAgain",
                      [](WindowTest& fx) { S::File(fx, S::DirOf(fx, "long") + "/parts.db"); },
                      [](WindowTest& fx) { S::Alias(fx, kDemoAlias); },
                      [](const WindowTest&, WindowState s) { return AfterAlias(s, 0, kDemoAlias); }},
        SelectionCase{"TableAfterFileAndAlias",
                      [](WindowTest& fx) {
                        // After a file and then an alias, choosing a table must use the alias's
                        // directory again, not the file's.
                        S::File(fx, S::DirOf(fx, "long") + "/parts.db");
                        S::Alias(fx, kDemoAlias);
                      },
                      [](WindowTest& fx) { S::Table(fx, "customers.db"); },
                      [](const WindowTest& fx, WindowState s) {
                        s.tableIndex = static_cast<int>(s.tables.indexOf(QStringLiteral("customers.db")));
                        // customers.db is index 2 in the engine order checked below.
                        return AfterTable(s, S::PathOf(fx, "customers.db"), FigureTexts(S::PathOf(fx, "customers.db")));
                      }}),
    [](const auto& row) { return std::string(row.param.name); });

// Each case runs in this order: prepare, dirty the status, snapshot, act, compare the whole
// snapshot. Both steps run inside ExpectNoMessageBox, because these cases, failing ones included,
// report through the message line and not through a box.
TEST_P(WindowSelection, ChangeExactlyWhatTheyShould) {
  Open();
  ExpectNoMessageBox([&] { GetParam().prepare(*this); });
  DirtyStatus();
  const WindowState before = Snapshot(form());
  ExpectNoMessageBox([&] { GetParam().act(*this); });
  // The expectation is built after `act` because some cases need paths from the fixture. It still
  // starts from the copy taken before `act`.
  const WindowState expected = GetParam().expected(*this, before);
  EXPECT_EQ(Snapshot(form()), expected);
}

TEST_F(WindowTest, TablesWithDifferentFiguresShowDifferentFigures) {
  // Guards the case table above: its tables must tell their figures apart.
  const QStringList customers = FigureTexts(TablePath("customers.db"));
  const QStringList orders = FigureTexts(TablePath("orders.db"));
  const QStringList parts = FigureTexts(Dir("long") + "/parts.db");
  // Reads figures 0 to 9, so each FigureTexts list must hold at least ten entries.
  for (int i = 0; i < 10; ++i) {
    if (i == 5 || i == 9) continue;  // restructure version and table level: 1 for every new table
    SCOPED_TRACE("figure " + std::to_string(i));
    // This passes if customers differs from orders or orders differs from parts. A figure shown in
    // the wrong slot would then show up in at least one case of the table.
    EXPECT_TRUE(customers[i] != orders[i] || orders[i] != parts[i]);
  }
  EXPECT_NE(customers, orders);
  EXPECT_NE(orders, parts);
}

TEST_F(WindowTest, TableListIsInEngineOrderWithExtensions) {
  Open();
  // The alias must be chosen first, since the table box is filled only by an alias choice.
  PickAlias(kDemoAlias);
  // Byte-wise order of the names on disk: upper case first; readme.txt is no table.
  EXPECT_EQ(Items(*form().TableCombo), (QStringList{QStringLiteral("Notes.DB"), QStringLiteral("broken.db"),
                                                    QStringLiteral("customers.db"), QStringLiteral("orders.db")}));
}

TEST_F(WindowTest, OnlyTheUsersChoiceRunsTheChangeHandlers) {
  // Shows the window active so that setFocus and key clicks reach the combo boxes.
  Open();
  ShowActive();
  // A change made by the program itself is no choice.
  form().AliasCombo->setCurrentIndex(0);
  // Setting the index from code leaves the table box empty, so the alias handler did not run.
  EXPECT_EQ(form().TableCombo->count(), 0);

  // The keyboard chooses the next alias.
  form().AliasCombo->setFocus(Qt::TabFocusReason);
  // From index 0, the first Down moves to index 1 (kEmptyAlias) and the second to index 2
  // (kLongAlias), whose only table is parts.db.
  QTest::keyClick(form().AliasCombo, Qt::Key_Down);
  EXPECT_EQ(form().AliasCombo->currentText(), Native(kEmptyAlias));
  QTest::keyClick(form().AliasCombo, Qt::Key_Down);
  EXPECT_EQ(form().AliasCombo->currentText(), Native(kLongAlias));
  EXPECT_EQ(Items(*form().TableCombo), QStringList{QStringLiteral("parts.db")});

  form().TableCombo->setFocus(Qt::TabFocusReason);
  // Down on the table box lands on parts.db, its only item, and the handler then sets the
  // location, figures and commands.
  QTest::keyClick(form().TableCombo, Qt::Key_Down);
  EXPECT_EQ(form().TableLocEdit->text(), Native(Dir("long") + "/parts.db"));
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(Dir("long") + "/parts.db"));
  EXPECT_TRUE(form().VerifyBtn->isEnabled());
}

// ---------------------------------------------------------------------------
// Names and paths are byte strings: the window hands the engine and the
// library exactly the bytes the configuration and the file system hold.

TEST_F(WindowTest, Utf8AliasDirectoryAndTableNamesReachTheLibraryUnchanged) {
  // Alias, directory and file names are written as UTF-8 bytes, each containing a two-byte é.
  const std::string alias = "Caf\xC3\xA9";
  const std::string dir = Dir("tabl\xC3\xA9s");
  std::filesystem::create_directories(dir);
  // A copy of orders.db, so its figures are expected to equal orders.db's.
  std::filesystem::copy_file(TablePath("orders.db"), dir + "/r\xC3\xA9sum\xC3\xA9.db");
  UseConfig("[" + alias + "]\nTYPE=STANDARD\nPATH=" + dir + "\n");
  Open(false);
  // The alias box shows the UTF-8 bytes decoded, which is the single item "Café".
  EXPECT_EQ(Items(*form().AliasCombo), QStringList{QString::fromUtf8("Caf\u00e9")});
  ExpectNoMessageBox([&] {
    PickAlias(alias);
    Activate(*form().TableCombo, QString::fromUtf8("r\u00e9sum\u00e9.db"));
  });
  // TablePath must return the directory and file bytes exactly as created, not a re-encoded form.
  EXPECT_EQ(form().TablePath(), dir + "/r\xC3\xA9sum\xC3\xA9.db");
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(TablePath("orders.db")));
}

TEST_F(WindowTest, AliasDirectoryWithTrailingSeparatorStillNamesTheTable) {
  // The configured path ends in a separator, so the joined table path may carry a doubled
  // separator.
  UseConfig("[SLASHED]\nTYPE=STANDARD\nPATH=" + Dir("tables") + "/\n");
  Open(false);
  ExpectNoMessageBox([&] {
    PickAlias("SLASHED");
    PickTable("customers.db");
  });
  // std::filesystem::equivalent compares the files on disk, so the test accepts either spelling of
  // the joined path as long as it names customers.db.
  EXPECT_TRUE(std::filesystem::equivalent(form().TablePath(), TablePath("customers.db"))) << form().TablePath();
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(TablePath("customers.db")));
  EXPECT_TRUE(form().VerifyBtn->isEnabled());
}

TEST_F(WindowTest, AliasNameThatIsNotUtf8CanBeChosen) {
  // A single 0xE9 byte is not valid UTF-8, so decoding it for display cannot give back the same
  // bytes.
  const std::string alias = "Caf\xE9";  // Latin-1, as a configuration may hold it
  UseConfig("[" + alias + "]\nTYPE=STANDARD\nPATH=" + Dir("tables") + "\n");
  Open(false);
  ASSERT_EQ(form().AliasCombo->count(), 1);
  ExpectNoMessageBox([&] {
    // The alias is chosen by the text the box shows, not by its bytes. The table list and path
    // below check that the window still hands the engine the configured bytes.
    Activate(*form().AliasCombo, form().AliasCombo->itemText(0));
    PickTable("orders.db");
  });
  EXPECT_EQ(Items(*form().TableCombo), EngineTables(alias));
  EXPECT_EQ(form().TablePath(), TablePath("orders.db"));
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(TablePath("orders.db")));
}

TEST_F(WindowTest, TableInDirectoryThatIsNotUtf8ShowsItsFigures) {
  // Same idea as the alias above, with the directory name being the byte string that is not UTF-8.
  const std::string dir = Dir("caf\xE9");  // Latin-1 directory name
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(TablePath("orders.db"), dir + "/orders.db");
  UseConfig("[LATIN]\nTYPE=STANDARD\nPATH=" + dir + "\n");
  Open(false);
  ExpectNoMessageBox([&] {
    PickAlias("LATIN");
    PickTable("orders.db");
  });
  EXPECT_EQ(form().TablePath(), dir + "/orders.db");
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(TablePath("orders.db")));
}

// ---------------------------------------------------------------------------
// A failing handler: the error box, and a window that goes on working

// An alias the engine cannot list: the error box says why, and the alias
// box goes back to the alias whose tables are shown (none after a file
// chosen by directory), so the box, the table list, the location, the
// figures and the commands still agree, exactly as before the choice.
struct FailedAliasCase {
  // Names the test instance through PrintTo and the generator below.
  const char* name;
  // Sets up the window state that the failed choice must restore exactly.
  std::function<void(WindowTest&)> prepare;
  // Makes GONE's directory unlistable.
  std::function<void(const std::string& directory)> spoil;
};

void PrintTo(const FailedAliasCase& c, std::ostream* out) { *out << c.name; }

class WindowFailedAlias : public SelectionSteps, public ::testing::WithParamInterface<FailedAliasCase> {};

// Removing the whole tree makes listing the GONE alias fail because its directory no longer
// exists.
void RemoveDirectory(const std::string& directory) { std::filesystem::remove_all(directory); }

INSTANTIATE_TEST_SUITE_P(
    Choices, WindowFailedAlias,
    ::testing::Values(
        FailedAliasCase{"AtStart", [](WindowTest&) {}, RemoveDirectory},
        FailedAliasCase{"AfterATableOfAnotherAlias",
                        [](WindowTest& fx) {
                          S::Alias(fx, kDemoAlias);
                          S::Table(fx, "customers.db");
                        },
                        RemoveDirectory},
        FailedAliasCase{"AfterAnAliasWithoutTables", [](WindowTest& fx) { S::Alias(fx, kEmptyAlias); },
                        RemoveDirectory},
        FailedAliasCase{"AfterAFileChosenByDirectory",
                        [](WindowTest& fx) {
                          // The file is chosen last, so `before` has no alias chosen. The alias
                          // box must return to no choice, not to kDemoAlias.
                          S::Alias(fx, kDemoAlias);
                          S::Table(fx, "orders.db");
                          S::File(fx, S::DirOf(fx, "long") + "/parts.db");
                        },
                        RemoveDirectory},
        FailedAliasCase{"DirectoryReplacedByAFile",
                        [](WindowTest& fx) {
                          // Here the alias shown before the failure is kLongAlias with its table
                          // chosen.
                          S::Alias(fx, kLongAlias);
                          S::Table(fx, "parts.db");
                        },
                        [](const std::string& directory) {
                          std::filesystem::remove_all(directory);
                          // The path then still exists, but it is a regular file rather than a
                          // directory.
                          WriteFile(directory, "a file where the alias's directory was\n");
                        }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowFailedAlias, ShowsTheErrorAndPutsTheAliasBack) {
  Open();
  ShowActive();
  ExpectNoMessageBox([&] { GetParam().prepare(*this); });
  DirtyStatus();
  const WindowState before = Snapshot(form());
  // The directory is spoiled after the snapshot, so `before` is the state a user would see when
  // choosing GONE.
  GetParam().spoil(Dir("gone"));

  // The failing choice is made twice. The first failure must leave a window where the same choice
  // fails the same way again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::optional<ShownBox> box = AnswerMessageBox([&] { PickAlias(kGoneAlias); });
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->title, QCoreApplication::applicationName());
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_EQ(box->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The error text must name the directory that could not be listed, shown in the same form the
    // location field uses.
    EXPECT_TRUE(box->text.contains(Native(Dir("gone")))) << box->text.toStdString();
    // The alias box, table list, location, figures, commands and status all match the state before
    // the choice.
    EXPECT_EQ(Snapshot(form()), before);
  }
  EXPECT_TRUE(form().isVisible());

  // Still usable: another alias and a table work as before.
  ExpectNoModal([&] {
    // A working alias and table after the failures show the handlers still run and no box or
    // dialog appears.
    PickAlias(kDemoAlias);
    PickTable("orders.db");
  });
  EXPECT_EQ(form().TableLocEdit->text(), Native(TablePath("orders.db")));
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(TablePath("orders.db")));
}

}  // namespace
}  // namespace mendwell::test
