/*
 * Tests TSession against the engine session it wraps. Each test writes nex.ini in a temporary
 * directory and points NEX_CONFIG at it. setActive starts or ends the engine session, and the
 * destructor ends only a session this TSession started. GetTableNames replaces a combo box's items
 * with the tables of an alias.
 */
#include "nex/session.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QString>
#include <QStringList>
#include <ostream>
#include <string>

#include "nex/errors.h"
#include "tests/nex/nex_test_support.h"
#include "tests/vcl/gui_test_support.h"
#include "vcl/engine_error.h"
#include "vcl/session.h"

namespace vcl {
namespace {

using nex::test::EnvGuard;
using nex::test::TempDir;
using nex::test::WriteFile;

// A configuration in a temporary directory, chosen through NEX_CONFIG.
class SessionTest : public ::testing::Test {
 protected:
  // Alias DEMO points at the tables subdirectory; tests that need another configuration call
  // WriteConfig again.
  void SetUp() override { WriteConfig("[DEMO]\nTYPE=STANDARD\nPATH=" + TablesDir() + "\n"); }
  void TearDown() override {
    // Tests also start engine sessions directly, so any session still running is ended here to
    // keep the next test from meeting one.
    if (nex::SessionActive()) nex::SessionEnd();
  }

  std::string TablesDir() const { return (dir_.path() / "tables").string(); }

  void WriteConfig(const std::string& text) {
    WriteFile(dir_.path() / "nex.ini", text);
    // The overwrite flag 1 makes each call replace the variable's earlier value.
    setenv("NEX_CONFIG", (dir_.path() / "nex.ini").c_str(), 1);
  }

  // Keeps the combo's order, so comparisons check ordering as well as content.
  static QStringList Items(const QComboBox& combo) {
    QStringList items;
    for (int i = 0; i < combo.count(); ++i) items << combo.itemText(i);
    return items;
  }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(SessionTest, ActiveStartsTheEngineSessionOnce) {
  TSession session;
  EXPECT_EQ(session.sessionName(), QStringLiteral("Session1"));
  EXPECT_FALSE(session.active());

  session.setActive(true);
  EXPECT_TRUE(session.active());
  EXPECT_TRUE(nex::SessionActive());
  // A repeated setActive(true) must neither raise nor start a second session.
  EXPECT_NO_THROW(session.setActive(true));  // already active: nothing happens
  EXPECT_TRUE(nex::SessionActive());

  session.setActive(false);
  EXPECT_FALSE(session.active());
  EXPECT_FALSE(nex::SessionActive());
  EXPECT_NO_THROW(session.setActive(false));

  session.setActive(true);  // and again after an end
  EXPECT_TRUE(nex::SessionActive());
}

TEST_F(SessionTest, DestructorEndsTheSessionItStarted) {
  {
    TSession session;
    session.setActive(true);
    ASSERT_TRUE(nex::SessionActive());
  }
  EXPECT_FALSE(nex::SessionActive());
}

// The engine session is started outside TSession, so TSession's start fails with kSessionActive;
// TSession must stay inactive and its destructor must leave that session running.
TEST_F(SessionTest, DestructorLeavesAnotherOwnersSessionAlone) {
  ASSERT_EQ(nex::SessionStart(), nex::kOk);
  {
    TSession session;
    try {
      session.setActive(true);
      ADD_FAILURE() << "started a second engine session";
    } catch (const EDBEngineError& error) {
      EXPECT_EQ(error.code(), nex::kSessionActive);
    }
    EXPECT_FALSE(session.active());
  }
  EXPECT_TRUE(nex::SessionActive());
}

// Without PATH the engine refuses the alias; the error carries kConfigError and its message names
// the nex.ini file.
TEST_F(SessionTest, RefusedConfigurationRaisesAndStaysInactive) {
  WriteConfig("[DEMO]\nTYPE=STANDARD\n");  // no PATH
  TSession session;
  try {
    session.setActive(true);
    ADD_FAILURE() << "a refused configuration started the session";
  } catch (const EDBEngineError& error) {
    EXPECT_EQ(error.code(), nex::kConfigError);
    EXPECT_NE(std::string(error.what()).find("nex.ini"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(session.active());
  EXPECT_FALSE(nex::SessionActive());
}

struct ListingCase {
  const char* name;
  QString alias;
  QString pattern;
  // Whether listed names keep their ".db" extension.
  bool extensions;
  QStringList expected;
};

// Test names and messages show the case name.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

// Replaces the base configuration with two aliases sharing one directory and keeps a session
// active for the whole test.
class TableNames : public SessionTest, public ::testing::WithParamInterface<ListingCase> {
 protected:
  void SetUp() override {
    // Two aliases for one directory; one has a non-ASCII (UTF-8) name.
    WriteConfig("[DEMO]\nTYPE=STANDARD\nPATH=" + TablesDir() + "\n" +
                "[D\xC3\x89MO]\nPATH=" + TablesDir() + "\n");
    // The files are written in the order b, a, café, yet the expected lists read a, b, café, and
    // notes.txt never appears, because only .db tables are listed.
    for (const char* file : {"b.db", "a.db", "caf\xC3\xA9.db", "notes.txt"}) {
      WriteFile(dir_.path() / "tables" / file, "x");
    }
    session_.setActive(true);
  }

  TSession session_;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, TableNames,
    ::testing::Values(
        ListingCase{"AllWithoutExtension",
                    QStringLiteral("DEMO"),
                    QStringLiteral("*"),
                    false,
                    {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral(u"café")}},
        ListingCase{"AllWithExtension",
                    QStringLiteral("DEMO"),
                    QStringLiteral("*.*"),
                    true,
                    {QStringLiteral("a.db"), QStringLiteral("b.db"), QStringLiteral(u"café.db")}},
        ListingCase{
            "Pattern", QStringLiteral("DEMO"), QStringLiteral("a*"), false, {QStringLiteral("a")}},
        ListingCase{"NonAsciiPattern",
                    QStringLiteral("DEMO"),
                    QStringLiteral(u"caf\u00e9*"),
                    true,
                    {QStringLiteral(u"café.db")}},
        ListingCase{"NonAsciiAlias",
                    QStringLiteral(u"D\u00c9MO"),
                    QStringLiteral("*"),
                    false,
                    {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral(u"café")}},
        ListingCase{"NoMatch", QStringLiteral("DEMO"), QStringLiteral("zz*"), false, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(TableNames, ReplaceTheItemsInEngineOrder) {
  const ListingCase& c = GetParam();
  QComboBox combo;
  // Stale items must disappear rather than remain ahead of the listing.
  combo.addItems({QStringLiteral("stale1"), QStringLiteral("stale2")});
  session_.GetTableNames(c.alias, c.pattern, c.extensions, false, combo);
  EXPECT_EQ(Items(combo), c.expected);
}

using TableNamesFailure = TableNames;

// Even when the call raises, the combo is emptied first, so stale names are never left showing.
TEST_F(TableNamesFailure, UnknownAliasRaisesAfterEmptyingTheList) {
  QComboBox combo;
  combo.addItem(QStringLiteral("stale"));
  try {
    session_.GetTableNames(QStringLiteral("NOSUCH"), QStringLiteral("*"), false, false, combo);
    ADD_FAILURE() << "no exception for an unknown alias";
  } catch (const EDBEngineError& error) {
    EXPECT_EQ(error.code(), nex::kUnknownDatabase);
  }
  EXPECT_EQ(combo.count(), 0);
}

TEST_F(TableNamesFailure, NoSessionRaisesAfterEmptyingTheList) {
  // Ending the session first makes the listing raise kNoSession.
  session_.setActive(false);
  QComboBox combo;
  combo.addItem(QStringLiteral("stale"));
  try {
    session_.GetTableNames(QStringLiteral("DEMO"), QStringLiteral("*"), false, false, combo);
    ADD_FAILURE() << "no exception without a session";
  } catch (const EDBEngineError& error) {
    EXPECT_EQ(error.code(), nex::kNoSession);
  }
  EXPECT_EQ(combo.count(), 0);
}

}  // namespace
}  // namespace vcl
