/*
 * Exercises the session lifecycle and the alias catalogue built from the configuration. The
 * DatabaseList fixture starts a session with three aliases, and the second one's name and type
 * fill their 32-byte fields exactly. The aliases are read through a cursor opened by
 * OpenDatabaseList, advanced by GetNextRecord until kEndOfList and released by CloseCursor. Tests
 * check that cursors are independent handles that die with the session, and that null arguments
 * give kInvalidParameter without side effects. Every call made without a session must give
 * kNoSession with a message naming that call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nex/callback.h"
#include "nex/databases.h"
#include "nex/errors.h"
#include "nex/listing.h"
#include "nex/session.h"
#include "tests/nex/nex_test_support.h"

namespace nex {
namespace {

using test::SessionTest;

// Exactly 32 bytes, the longest alias name the configuration accepts; the 33-byte name in
// ConfigurationErrorPreventsTheSession is refused.
const std::string kLongName(32, 'L');

// Field holds `value` then NUL padding, or exactly `value` if it fills it.
template <std::size_t N>
void ExpectField(const char (&field)[N], const std::string& value) {
  // A value as long as the field is allowed and then has no terminating NUL. Every byte after a
  // shorter value must be zero.
  ASSERT_LE(value.size(), N);
  EXPECT_EQ(std::string(field, value.size()), value);
  for (std::size_t i = value.size(); i < N; ++i) {
    ASSERT_EQ(field[i], '\0') << "byte " << i << " after \"" << value << "\"";
  }
}

class DatabaseList : public SessionTest {
 protected:
  void SetUp() override {
    // The aliases are in non-alphabetical order so the listing can tell configuration order from
    // sorting. zeta has no TYPE and is reported as STANDARD, and Alpha's relative PATH resolves
    // against the config file's directory.
    ASSERT_EQ(StartWith("[zeta]\nPATH=/srv/z\n"
                        "[" + kLongName + "]\nTYPE=" + std::string(32, 'T') + "\nPATH=/srv/long\n"
                        "[Alpha]\nTYPE=REMOTE\nPATH=rel\n"),
              kOk)
        << ErrorMessage(kConfigError);
  }

  // Reads until GetNextRecord stops returning kOk; the check below requires that stop to be
  // kEndOfList and not some error.
  std::vector<DatabaseDesc> ReadAll(std::uint32_t cursor) {
    std::vector<DatabaseDesc> records;
    DatabaseDesc desc;
    Result result;
    while ((result = GetNextRecord(cursor, 0, &desc, nullptr)) == kOk) records.push_back(desc);
    EXPECT_EQ(result, kEndOfList);
    return records;
  }
};

TEST_F(DatabaseList, ListsAliasesInConfigurationOrder) {
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenDatabaseList(&cursor), kOk);
  // Zero is never a valid handle; CloseCursor on zero gives kInvalidCursor further down.
  EXPECT_NE(cursor, 0u);
  std::vector<DatabaseDesc> records = ReadAll(cursor);
  ASSERT_EQ(records.size(), 3u);

  ExpectField(records[0].name, "zeta");
  // The text field carries the same string as type, as it does for Alpha in DescByExactName.
  ExpectField(records[0].text, "STANDARD");
  ExpectField(records[0].physicalName, "/srv/z");
  ExpectField(records[0].type, "STANDARD");

  ExpectField(records[1].name, kLongName);  // 32 bytes, no NUL
  ExpectField(records[1].text, std::string(32, 'T'));
  ExpectField(records[1].physicalName, "/srv/long");
  ExpectField(records[1].type, std::string(32, 'T'));

  ExpectField(records[2].name, "Alpha");
  ExpectField(records[2].type, "REMOTE");
  // The relative "rel" comes back as an absolute path joined to the configuration directory.
  ExpectField(records[2].physicalName, (dir_.path() / "rel").string());

  // The end stays the end.
  DatabaseDesc desc;
  EXPECT_EQ(GetNextRecord(cursor, 0, &desc, nullptr), kEndOfList);
  EXPECT_EQ(CloseCursor(&cursor), kOk);
  // A successful close zeroes the caller's handle.
  EXPECT_EQ(cursor, 0u);
}

TEST_F(DatabaseList, CursorsAreIndependentAndCloseOnlyOnce) {
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(OpenDatabaseList(&first), kOk);
  ASSERT_EQ(OpenDatabaseList(&second), kOk);
  EXPECT_NE(first, second);
  DatabaseDesc desc;
  // first has consumed one record, so second still reads all 3 and first reads only the remaining
  // 2; each cursor keeps its own position.
  ASSERT_EQ(GetNextRecord(first, 0, &desc, nullptr), kOk);
  EXPECT_EQ(ReadAll(second).size(), 3u);
  EXPECT_EQ(ReadAll(first).size(), 2u);

  const std::uint32_t handle = first;
  // stale copies the handle before first is closed, so closing it again is a double close and must
  // fail.
  std::uint32_t stale = first;
  EXPECT_EQ(CloseCursor(&first), kOk);
  EXPECT_EQ(CloseCursor(&stale), kInvalidCursor);
  EXPECT_EQ(stale, handle) << "a failed close leaves the handle as given";
  EXPECT_EQ(GetNextRecord(stale, 0, &desc, nullptr), kInvalidCursor);
  // The invalid-cursor message includes the handle's number.
  EXPECT_NE(ErrorMessage(kInvalidCursor).find(std::to_string(stale)), std::string::npos);
  std::uint32_t zero = 0;
  EXPECT_EQ(CloseCursor(&zero), kInvalidCursor);
  EXPECT_EQ(CloseCursor(&second), kOk);
}

TEST_F(DatabaseList, NonzeroLockModeIsRefused) {
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenDatabaseList(&cursor), kOk);
  DatabaseDesc desc;
  // Any lock mode other than 0 is refused.
  EXPECT_EQ(GetNextRecord(cursor, 1, &desc, nullptr), kInvalidParameter);
  // The refused call did not consume a record.
  EXPECT_EQ(ReadAll(cursor).size(), 3u);
  CloseCursor(&cursor);
}

TEST_F(DatabaseList, SessionEndClosesCursors) {
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenDatabaseList(&cursor), kOk);
  // Ending and restarting the session invalidates the old handle, even though a new session is
  // active.
  ASSERT_EQ(SessionEnd(), kOk);
  ASSERT_EQ(SessionStart(), kOk);
  DatabaseDesc desc;
  EXPECT_EQ(GetNextRecord(cursor, 0, &desc, nullptr), kInvalidCursor);
}

TEST_F(DatabaseList, DescByExactName) {
  DatabaseDesc desc;
  // Filling desc with a nonzero byte lets ExpectField prove that the unused tail of each field is
  // written as zeros.
  std::memset(&desc, 0x5A, sizeof desc);
  ASSERT_EQ(GetDatabaseDesc("Alpha", &desc), kOk);
  ExpectField(desc.name, "Alpha");
  ExpectField(desc.text, "REMOTE");
  ExpectField(desc.type, "REMOTE");
  ExpectField(desc.physicalName, (dir_.path() / "rel").string());

  ASSERT_EQ(GetDatabaseDesc(kLongName.c_str(), &desc), kOk);
  ExpectField(desc.name, kLongName);

  // Names must match exactly: a change of case, a trailing space and the empty name all fail, and
  // each message quotes the name as given.
  for (const char* name : {"alpha", "ALPHA", "Alpha ", "", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetDatabaseDesc(name, &desc), kUnknownDatabase);
    EXPECT_EQ(ErrorMessage(kUnknownDatabase),
              std::string("Unknown database: no alias named \"") + name + "\"");
  }
}

TEST_F(DatabaseList, NullPointersAreInvalidParameters) {
  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenDatabaseList(&cursor), kOk);
  DatabaseDesc desc;
  std::vector<std::string> names{"stale"};
  // Each call passes one null pointer. The final checks show none of them touched names or
  // advanced the cursor.
  const std::vector<std::pair<const char*, std::function<Result()>>> calls = {
      {"OpenDatabaseList", [] { return OpenDatabaseList(nullptr); }},
      {"GetNextRecord", [&] { return GetNextRecord(cursor, 0, nullptr, nullptr); }},
      {"CloseCursor", [] { return CloseCursor(nullptr); }},
      {"GetDatabaseDesc name", [&] { return GetDatabaseDesc(nullptr, &desc); }},
      {"GetDatabaseDesc desc", [] { return GetDatabaseDesc("zeta", nullptr); }},
      {"ListTables name", [&] { return ListTables(nullptr, "*", true, false, names); }},
      {"ListTables pattern", [&] { return ListTables("zeta", nullptr, true, false, names); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call(), kInvalidParameter);
  }
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(ReadAll(cursor).size(), 3u);
}

TEST_F(DatabaseList, SecondStartIsRefused) {
  // A second start fails without ending the running session.
  EXPECT_EQ(SessionStart(), kSessionActive);
  EXPECT_TRUE(SessionActive());
}

// ---- Without a session ---------------------------------------------------

TEST(NoSession, EveryOperationSaysSo) {
  ASSERT_FALSE(SessionActive());
  std::uint32_t cursor = 1;
  DatabaseDesc desc;
  std::vector<std::string> names{"stale"};
  // The unary + turns the capture-less lambda into a plain function pointer, the form
  // RegisterCallback is passed.
  auto routine = +[](std::int32_t, std::uint32_t, void*) -> std::int32_t { return 0; };
  const std::vector<std::pair<const char*, std::function<Result()>>> calls = {
      {"SessionEnd", [] { return SessionEnd(); }},
      {"OpenDatabaseList", [&] { return OpenDatabaseList(&cursor); }},
      {"GetNextRecord", [&] { return GetNextRecord(1, 0, &desc, nullptr); }},
      {"CloseCursor", [&] { return CloseCursor(&cursor); }},
      {"GetDatabaseDesc", [&] { return GetDatabaseDesc("x", &desc); }},
      {"ListTables", [&] { return ListTables("x", "*", true, false, names); }},
      {"RegisterCallback", [&] { return RegisterCallback(0, kCallbackProgress, 0, 0, nullptr, routine); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    EXPECT_EQ(call(), kNoSession);
    // The message names the refused call; for example, it contains "ListTables".
    EXPECT_NE(ErrorMessage(kNoSession).find(label), std::string::npos) << ErrorMessage(kNoSession);
  }
  EXPECT_TRUE(names.empty());
}

TEST_F(SessionTest, ConfigurationErrorPreventsTheSession) {
  // The second alias name is 33 bytes, one over the limit. The message reports the config path and
  // the text's third line, where that name sits.
  EXPECT_EQ(StartWith("[ok]\nPATH=/x\n[" + std::string(33, 'x') + "]\nPATH=/y\n"), kConfigError);
  EXPECT_FALSE(SessionActive());
  EXPECT_EQ(ErrorMessage(kConfigError), "Engine configuration error: " + ConfigPath().string() +
                                            " line 3: alias name longer than 32 bytes: \"" +
                                            std::string(33, 'x') + "\"");
}

TEST_F(SessionTest, StartEndCycle) {
  ASSERT_EQ(StartWith("[a]\nPATH=/x\n"), kOk);
  EXPECT_TRUE(SessionActive());
  EXPECT_EQ(SessionEnd(), kOk);
  EXPECT_FALSE(SessionActive());
  // Ending twice gives kNoSession, and because NEX_CONFIG still points at the same file, a new
  // session can start afterwards.
  EXPECT_EQ(SessionEnd(), kNoSession);
  EXPECT_EQ(SessionStart(), kOk);
}

}  // namespace
}  // namespace nex
