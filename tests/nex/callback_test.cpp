/*
 * Tests of the engine's callback registry. A routine is registered for one callback type, either
 * session-wide (cursor 0) or on an open cursor; delivering that type copies the report into the
 * routine's registered buffer and returns whatever the routine returns. Record logs each call in
 * gCalls and returns gReturn. SetUp resets both, fills the buffer with 0xAA and starts a session
 * from a one-alias config, so every case starts with no calls and a known buffer. The cases cover
 * copy length, replacement and removal, session end, cursor close and the progress report layout.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "nex/callback.h"
#include "nex/databases.h"
#include "nex/errors.h"
#include "nex/session.h"
#include "tests/nex/nex_test_support.h"

namespace nex {
namespace {

// What Record saw on one call; sessionActiveInside is what SessionActive() returned from inside
// the routine.
struct Call {
  std::int32_t type;
  std::uint32_t clientData;
  void* report;
  bool sessionActiveInside;
};

// Shared by Record and the tests; SetUp clears it, and ProgressReportLayout also clears it for
// each case.
std::vector<Call> gCalls;
std::int32_t gReturn = 0;

std::int32_t Record(std::int32_t type, std::uint32_t clientData, void* report) {
  // Calling back into the engine must not deadlock.
  gCalls.push_back({type, clientData, report, SessionActive()});
  return gReturn;
}

// Returns -7 so a test can tell which of two registered routines was delivered to.
std::int32_t Other(std::int32_t, std::uint32_t, void*) { return -7; }

class Callbacks : public test::SessionTest {
 protected:
  void SetUp() override {
    gCalls.clear();
    gReturn = 0;
    // 0xAA marks bytes that no copy reached.
    buffer_.fill(0xAA);
    ASSERT_EQ(StartWith("[a]\nPATH=/x\n"), kOk);
  }

  std::array<std::uint8_t, 16> buffer_{};
};

TEST_F(Callbacks, DeliversCopyAndReturnsRoutineResult) {
  // Cursor 0, type 5, client data 4711, a 16-byte buffer. The report is 3 bytes, so bytes 0 to 2
  // are copied and byte 3 keeps its 0xAA.
  ASSERT_EQ(RegisterCallback(0, 5, 4711, sizeof buffer_, buffer_.data(), Record), kOk);
  const std::uint8_t report[3] = {1, 2, 3};
  gReturn = 42;
  EXPECT_EQ(DeliverCallback(5, report, sizeof report), 42);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].type, 5);
  EXPECT_EQ(gCalls[0].clientData, 4711u);
  EXPECT_EQ(gCalls[0].report, buffer_.data());
  EXPECT_TRUE(gCalls[0].sessionActiveInside);
  EXPECT_EQ(buffer_[0], 1);
  EXPECT_EQ(buffer_[2], 3);
  EXPECT_EQ(buffer_[3], 0xAA) << "only `size` bytes copied";

  // Other types are not delivered.
  EXPECT_EQ(DeliverCallback(6, report, sizeof report), 0);
  // Type 6 has no registration, so DeliverCallback returns 0 without calling anything.
  EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(Callbacks, RegisteredLengthBoundsTheCopy) {
  // The registered length is 4 and the report is 10 bytes, so only 4 bytes are copied: byte 3
  // becomes 0x11 and byte 4 stays 0xAA.
  ASSERT_EQ(RegisterCallback(0, 5, 0, 4, buffer_.data(), Record), kOk);
  std::array<std::uint8_t, 10> report{};
  report.fill(0x11);
  DeliverCallback(5, report.data(), report.size());
  EXPECT_EQ(buffer_[3], 0x11);
  EXPECT_EQ(buffer_[4], 0xAA);
  EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(Callbacks, NullRoutineRemovesAndReplacementWins) {
  // A null buffer with length 0 is accepted. The second registration for the same cursor and type
  // replaces the first, so only Other runs: the result is -7 and gCalls stays empty.
  ASSERT_EQ(RegisterCallback(0, 5, 0, 0, nullptr, Record), kOk);
  ASSERT_EQ(RegisterCallback(0, 5, 0, 0, nullptr, Other), kOk);
  EXPECT_EQ(DeliverCallback(5, nullptr, 0), -7);
  EXPECT_TRUE(gCalls.empty());

  // A null routine removes the registration, and delivery then returns 0.
  ASSERT_EQ(RegisterCallback(0, 5, 0, 0, nullptr, nullptr), kOk);
  EXPECT_EQ(DeliverCallback(5, nullptr, 0), 0);
  EXPECT_EQ(RegisterCallback(0, 5, 0, 0, nullptr, nullptr), kOk) << "removing nothing is fine";
}

TEST_F(Callbacks, NullBufferNeedsZeroLength) {
  // A nonzero length with a null buffer is refused and nothing is registered, so the delivery
  // below returns 0.
  EXPECT_EQ(RegisterCallback(0, 5, 0, 8, nullptr, Record), kInvalidParameter);
  EXPECT_EQ(DeliverCallback(5, buffer_.data(), 8), 0);
}

TEST_F(Callbacks, SessionEndDropsRegistrations) {
  ASSERT_EQ(RegisterCallback(0, kCallbackProgress, 0, sizeof buffer_, buffer_.data(), Record), kOk);
  // SessionEnd drops the registration, and a new session does not bring it back.
  ASSERT_EQ(SessionEnd(), kOk);
  EXPECT_EQ(DeliverCallback(kCallbackProgress, buffer_.data(), 1), 0);
  ASSERT_EQ(SessionStart(), kOk);
  EXPECT_EQ(DeliverCallback(kCallbackProgress, buffer_.data(), 1), 0);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(Callbacks, CursorRegistrationEndsWithTheCursor) {
  // Cursor 999 was never opened, so both registering and removing on it fail.
  EXPECT_EQ(RegisterCallback(999, 5, 0, 0, nullptr, Record), kInvalidCursor);
  EXPECT_EQ(RegisterCallback(999, 5, 0, 0, nullptr, nullptr), kInvalidCursor);

  std::uint32_t cursor = 0;
  ASSERT_EQ(OpenDatabaseList(&cursor), kOk);
  // The cursor holds type 5 and the session holds type 6, so delivering type 5 reaches only the
  // cursor's routine.
  ASSERT_EQ(RegisterCallback(cursor, 5, 1, 0, nullptr, Record), kOk);
  ASSERT_EQ(RegisterCallback(0, 6, 2, 0, nullptr, Record), kOk);
  DeliverCallback(5, nullptr, 0);
  EXPECT_EQ(gCalls.size(), 1u);

  // Closing the cursor removes its type-5 routine. Type 6, with client data 2, is still delivered.
  ASSERT_EQ(CloseCursor(&cursor), kOk);
  DeliverCallback(5, nullptr, 0);
  DeliverCallback(6, nullptr, 0);
  ASSERT_EQ(gCalls.size(), 2u) << "the session-wide registration survives";
  EXPECT_EQ(gCalls[1].clientData, 2u);
}

TEST_F(Callbacks, ProgressReportLayout) {
  ProgressInfo info;
  std::memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(RegisterCallback(0, kCallbackProgress, 9, sizeof info, &info, Record), kOk);

  struct Case {
    std::uint8_t phase;
    std::uint16_t percent;
    std::string message;
    std::uint16_t expectedPercent;
    std::string expectedMessage;
  };
  // A percentage of 250 comes out as 100, and a 300-byte message is cut to 260 bytes.
  const Case cases[] = {
      {kPhaseIndexes, 40, "Checking indexes of orders.db", 40, "Checking indexes of orders.db"},
      {kPhaseRebuild, 250, "", 100, ""},
      {kPhaseData, 100, std::string(300, 'm'), 100, std::string(260, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedMessage.size());
    gCalls.clear();
    ReportProgress(c.phase, c.percent, c.message);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].type, kCallbackProgress);
    EXPECT_EQ(gCalls[0].report, &info);
    EXPECT_EQ(info.phase, c.phase);
    EXPECT_EQ(info.percentDone, c.expectedPercent);
    EXPECT_EQ(std::string(info.message), c.expectedMessage);
    // Every message byte after the text, and every reserved byte, must be zero even though the
    // buffer started as 0xAA.
    for (std::size_t i = c.expectedMessage.size(); i < sizeof info.message; ++i) {
      ASSERT_EQ(info.message[i], '\0') << i;
    }
    for (std::uint8_t byte : info.reserved) EXPECT_EQ(byte, 0);
  }
}

}  // namespace
}  // namespace nex
