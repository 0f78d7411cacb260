/*
 * Checks the error-text layer. Each named Result code must map to its own fixed, non-empty text,
 * and an unknown code must get a text naming its number. Fail records a context string per code,
 * and ErrorMessage appends it to that code's text. PlainMessage must drop a leading library-call
 * name from that context, and GuardAllocation must turn a thrown std::bad_alloc into kOutOfMemory.
 * The recorded context is process-wide state shared by all tests, so each test that reads it calls
 * ClearErrorContext first.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nex/errors.h"

namespace nex {
namespace {

// Lists every named code once. The uniqueness check below only compares texts among these, so a
// code left out of this array goes unchecked.
constexpr Result kAllCodes[] = {
    kOk,          kNoSession,        kSessionActive,       kConfigError,        kUnknownDatabase,
    kInvalidCursor, kEndOfList,      kInvalidParameter,    kDirectoryUnreadable, kNotATable,
    kIoError,     kTableCorrupt,     kDuplicateKey,        kValidityCheckFailed, kOutOfMemory,
    kNotFound,    kInvalidLibrarySession, kTooManyLibrarySessions, kFileExists, kAccessDenied,
    kWrongDatabaseType,
    kTableLocked,
};

TEST(ErrorText, EveryCodeHasItsOwnFixedText) {
  std::set<std::string> seen;
  for (Result code : kAllCodes) {
    std::string text(ErrorText(code));
    SCOPED_TRACE(code);
    EXPECT_FALSE(text.empty());
    // A named code must not fall through to the fallback text that unknown numbers get.
    EXPECT_EQ(text.find("Unknown engine error"), std::string::npos);
    // set::insert reports false in .second when the text is already present, so two codes sharing
    // one text fail here.
    EXPECT_TRUE(seen.insert(text).second) << "text shared by two codes: " << text;
  }
  EXPECT_EQ(ErrorText(kConfigError), "Engine configuration error");
  EXPECT_EQ(ErrorText(kNoSession), "Engine session not started");
}

TEST(ErrorText, UnknownCodeNamesItsNumber) {
  // The fallback embeds the decimal number: 999 gives "Unknown engine error 999".
  EXPECT_EQ(ErrorText(999), "Unknown engine error 999");
  EXPECT_EQ(ErrorText(65535), "Unknown engine error 65535");
  // Repeated lookups hand out the same stable text.
  EXPECT_EQ(ErrorText(999).data(), ErrorText(999).data());
}

// Only the latest context per code is kept. The second kConfigError context replaces the first,
// and the kUnknownDatabase context never leaks into kConfigError; a code never failed, such as
// kIoError, gives its bare text.
TEST(ErrorMessage, AddsContextOfLatestFailureWithThatCode) {
  ClearErrorContext();
  EXPECT_EQ(ErrorMessage(kConfigError), "Engine configuration error");

  // Fail returns the code it was given, so a caller can write return Fail(code, context).
  EXPECT_EQ(Fail(kConfigError, "/etc/nex.ini line 4: first"), kConfigError);
  EXPECT_EQ(Fail(kConfigError, "/etc/nex.ini line 9: second"), kConfigError);
  EXPECT_EQ(Fail(kUnknownDatabase, "no alias named \"x\""), kUnknownDatabase);

  EXPECT_EQ(ErrorMessage(kConfigError), "Engine configuration error: /etc/nex.ini line 9: second");
  EXPECT_EQ(ErrorMessage(kUnknownDatabase), "Unknown database: no alias named \"x\"");
  EXPECT_EQ(ErrorMessage(kIoError), "Input/output error");
  EXPECT_EQ(ErrorMessage(1234), "Unknown engine error 1234");

  ClearErrorContext();
  EXPECT_EQ(ErrorMessage(kConfigError), "Engine configuration error");
}

// For people: no name of a library call, and no "Invalid parameter" before
// a context that says what was wrong; other words that start "Rv" stay.
TEST(PlainMessage, LeavesOutTheNamesOfLibraryCalls) {
  // For kTableLocked the leading call name and colon go and the code text is prefixed. For
  // kInvalidParameter that prefix is dropped as well, leaving only the context, and
  // "RvRebuildTable cannot find" loses the name without any colon. Rvalue and RvX2 stay because
  // they are not a leading call name, and an empty context gives the bare text.
  const struct {
    Result code;
    const char* context;
    const char* plain;
  } cases[] = {
      {kTableLocked, "RvVerifyTable: /t/a.db: locked by process 12", "Table is in use by another process: /t/a.db: locked by process 12"},
      {kInvalidParameter, "RvFillCURProps: a null argument", "a null argument"},
      {kNotFound, "RvRebuildTable cannot find /t/b.db", "Not found: cannot find /t/b.db"},
      {kIoError, "Rvalue and RvX2: kept", "Input/output error: Rvalue and RvX2: kept"},
      {kNotATable, "", "File is not a table"},
  };
  for (const auto& c : cases) {
    // Clearing before each Fail keeps the previous case's context out of this case's message.
    ClearErrorContext();
    Fail(c.code, c.context);
    EXPECT_EQ(PlainMessage(c.code), c.plain) << c.context;
  }
}

TEST(ErrorMessage, SuccessRecordsNoContext) {
  ClearErrorContext();
  // kOk comes back from Fail, but its context is not stored, so the success text has no suffix.
  EXPECT_EQ(Fail(kOk, "ignored"), kOk);
  EXPECT_EQ(ErrorMessage(kOk), "Success");
}

TEST(GuardAllocation, TurnsAllocationFailureIntoOutOfMemory) {
  ClearErrorContext();
  // The lambda throws instead of returning; the label "Resize" becomes the recorded out-of-memory
  // context.
  Result result = GuardAllocation("Resize", []() -> Result { throw std::bad_alloc(); });
  EXPECT_EQ(result, kOutOfMemory);
  EXPECT_EQ(ErrorMessage(kOutOfMemory), "Out of memory: Resize");
  // A normal return passes through unchanged.
  EXPECT_EQ(GuardAllocation("Nothing", [] { return Result{kNotFound}; }), kNotFound);
}

}  // namespace
}  // namespace nex
