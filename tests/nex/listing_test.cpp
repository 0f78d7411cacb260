/*
 * Checks table listing by alias and by directory path against a fixture directory that mixes
 * tables with look-alike files. ListTables resolves an alias through the session configuration,
 * and ListTablesInDirectory takes a path directly. For every glob pattern both must give the same
 * byte-wise sorted names, with or without extensions. A failure must empty the output vector and
 * record a context naming the alias or directory and the system cause, and only the directory call
 * works without a session.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nex/errors.h"
#include "nex/listing.h"
#include "nex/session.h"
#include "tests/nex/nex_test_support.h"

namespace nex {
namespace {

namespace fs = std::filesystem;
using test::SessionTest;
using test::WriteFile;
using Names = std::vector<std::string>;

// Tables: A.DB, b.db, c.Db, Zed.db, link.db (symlink to b.db). Everything
// else must be left out.
class TableListing : public SessionTest {
 protected:
  void SetUp() override {
    tables_ = dir_.path() / "tables";
    // b.db holds garbage yet is expected in every listing, so listing goes by file name and
    // extension, not contents.
    WriteFile(tables_ / "b.db", "not a table at all: damaged tables are still listed");
    // An empty file still counts, and the upper-case extension shows that the .db extension is
    // matched without regard to case.
    WriteFile(tables_ / "A.DB", "");
    WriteFile(tables_ / "c.Db", "x");
    WriteFile(tables_ / "Zed.db", "x");
    // notes.txt and old.dbf have another extension, and the bare "db" and hidden ".db" have no
    // base name, so all four must be left out.
    WriteFile(tables_ / "notes.txt", "x");
    WriteFile(tables_ / "old.dbf", "x");
    WriteFile(tables_ / "db", "x");
    WriteFile(tables_ / ".db", "x");
    WriteFile(tables_ / "sub.db" / "inner.db", "x");  // a directory named like a table
    // link.db points at a regular file and is listed; dangling.db points at nothing and dirlink.db
    // at a directory, and neither is listed.
    fs::create_symlink("b.db", tables_ / "link.db");
    fs::create_symlink("gone.db", tables_ / "dangling.db");
    fs::create_symlink("sub.db", tables_ / "dirlink.db");
    // Data is the usable alias, Far has a non-STANDARD type, and Gone points at a directory that
    // does not exist. The relative PATH values resolve against the config file's directory, which
    // is where tables_ lives.
    ASSERT_EQ(StartWith("[Data]\nPATH=tables\n[Far]\nTYPE=REMOTE\nPATH=tables\n[Gone]\nPATH=missing\n"),
              kOk)
        << ErrorMessage(kConfigError);
  }

  fs::path tables_;
};

struct PatternCase {
  const char* pattern;
  bool withExtensions;
  Names expected;
};

TEST_F(TableListing, PatternsAndExtensions) {
  // The glob applies to the base name and is case-sensitive. "c" matches c.Db without its
  // extension, and "?" matches only one-character base names, so Zed and link drop out.
  const PatternCase cases[] = {
      {"*.*", true, {"A.DB", "Zed.db", "b.db", "c.Db", "link.db"}},
      {"*", false, {"A", "Zed", "b", "c", "link"}},
      {"*.db", true, {"Zed.db", "b.db", "link.db"}},  // glob is case-sensitive
      {"[a-c]*", true, {"b.db", "c.Db"}},
      {"c", true, {"c.Db"}},  // a base name matches without extension
      {"?", false, {"A", "b", "c"}},
      {"nothing*", true, {}},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.withExtensions ? " with" : " without") + " extensions");
    // Both vectors are seeded with "stale" so the checks prove the output is replaced rather than
    // appended to.
    Names viaAlias{"stale"}, viaDir{"stale"};
    ASSERT_EQ(ListTables("Data", c.pattern, c.withExtensions, false, viaAlias), kOk);
    EXPECT_EQ(viaAlias, c.expected);
    ASSERT_EQ(ListTablesInDirectory(tables_.string(), c.pattern, c.withExtensions, viaDir), kOk);
    EXPECT_EQ(viaDir, c.expected);
  }
}

// Asking for system tables is expected to leave this directory's list unchanged.
TEST_F(TableListing, SystemTablesChangeNothing) {
  Names plain, withSystem;
  ASSERT_EQ(ListTables("Data", "*", true, false, plain), kOk);
  ASSERT_EQ(ListTables("Data", "*", true, true, withSystem), kOk);
  EXPECT_EQ(plain, withSystem);
}

TEST_F(TableListing, SortsByteWise) {
  WriteFile(tables_ / "\xC3\xA9t\xC3\xA9.db", "x");  // UTF-8 sorts after ASCII
  WriteFile(tables_ / "_u.db", "x");
  Names names;
  ASSERT_EQ(ListTables("Data", "*", false, false, names), kOk);
  // Byte order puts upper case before '_' and '_' before lower case, so "_u" falls between Zed and
  // b, and the UTF-8 lead byte 0xC3 sorts after all ASCII.
  EXPECT_EQ(names, (Names{"A", "Zed", "_u", "b", "c", "link", "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(TableListing, AliasErrors) {
  struct Case {
    const char* alias;
    Result result;
    std::string message;
  };
  // Alias lookup is case-sensitive, so "data" misses Data and is reported as unknown.
  const Case cases[] = {
      {"Nowhere", kUnknownDatabase, "Unknown database: no alias named \"Nowhere\""},
      {"data", kUnknownDatabase, "Unknown database: no alias named \"data\""},
      {"Far", kWrongDatabaseType, "Database is not of type STANDARD: alias \"Far\" has TYPE REMOTE"},
      {"Gone", kDirectoryUnreadable,
       "Directory cannot be read: cannot read directory \"" + (dir_.path() / "missing").string() +
           "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    Names names{"stale"};
    EXPECT_EQ(ListTables(c.alias, "*", true, false, names), c.result);
    // Every failing lookup must clear the caller's vector, not leave "stale" in it.
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(ErrorMessage(c.result), c.message);
  }
}

TEST_F(TableListing, UnreadableDirectoryNamesDirectoryAndCause) {
  struct Case {
    fs::path dir;
    const char* cause;
  };
  // The second case passes a regular file as the directory, which yields the system cause "Not a
  // directory".
  const Case cases[] = {
      {dir_.path() / "absent", "No such file or directory"},
      {tables_ / "notes.txt", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Names names{"stale"};
    EXPECT_EQ(ListTablesInDirectory(c.dir.string(), "*", true, names), kDirectoryUnreadable);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(ErrorMessage(kDirectoryUnreadable), "Directory cannot be read: cannot read directory \"" +
                                                      c.dir.string() + "\": " + c.cause);
  }
}

TEST(TableListingWithoutSession, DirectoryListingNeedsNoSession) {
  test::TempDir dir;
  WriteFile(dir.path() / "t.DB", "x");
  // This test does not use the fixture, so it first asserts that no earlier test left a session
  // running.
  ASSERT_FALSE(SessionActive());
  Names names;
  ASSERT_EQ(ListTablesInDirectory(dir.path().string(), "*", true, names), kOk);
  EXPECT_EQ(names, Names{"t.DB"});
  // A null pattern is refused here too, even though no session is needed.
  EXPECT_EQ(ListTablesInDirectory(dir.path().string(), nullptr, true, names), kInvalidParameter);
}

}  // namespace
}  // namespace nex
