// A check the user cancels through the progress routine's answer ends with
// kCancelled and leaves the findings of the check before it as they were;
// and the command-line tool's line while a table is waited for.
#include <cstdio>
#include <string>

#include "cli/progress.h"
#include "nex/callback.h"
#include "tests/support/damage.h"
#include "tests/ravlin/verify/verify_fixture.h"

namespace mendwell::testing {
namespace {

// Answers nonzero to the first report of `phase`.
struct StopAt {
  int phase;
  int reports = 0;  // those answered
};
StopAt* g_stop = nullptr;
std::int32_t StopWhenReached(std::int32_t, std::uint32_t, void* report) {
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  ++g_stop->reports;
  return info->phase == g_stop->phase ? 1 : 0;
}

TEST_F(VerifyFixture, ACancelledCheckKeepsTheFindingsOfTheCheckBefore) {
  const std::string t = MakeTable("t.db", 3000);
  damage::DuplicateUniqueKey(t);
  const VerifyOutcome first = Verify(t);
  ASSERT_EQ(first.result, 0) << nex::ErrorMessage(first.result);
  ASSERT_EQ(first.level, 1);
  const std::string findings = path("t.db.repair/VERIFY.DB");
  const Bytes before = ReadFile(findings);
  // The header is read here; the data chain here too, with the indexes
  // walked on another thread meanwhile; the indexes' findings taken once
  // that thread is done.
  for (const int phase : {nex::kPhaseHeader, nex::kPhaseData, nex::kPhaseIndexes}) {
    SCOPED_TRACE(phase);
    StopAt stop{phase};
    g_stop = &stop;
    nex::ProgressInfo buffer{};
    ASSERT_EQ(nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, StopWhenReached), 0);
    std::int32_t level = -1;
    const RvResult r = RvVerifyTable(session_, t.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level);
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer, &buffer, nullptr);
    g_stop = nullptr;
    EXPECT_EQ(r, nex::kCancelled);
    EXPECT_NE(nex::ErrorMessage(nex::kCancelled).find(t + ": the check was cancelled"), std::string::npos)
        << nex::ErrorMessage(nex::kCancelled);
    EXPECT_EQ(level, -1);
    EXPECT_EQ(ReadFile(findings), before);
  }
  // Nothing of the cancelled checks stays behind: the next one finds what
  // the first did.
  const VerifyOutcome again = Verify(t);
  ASSERT_EQ(again.result, 0) << nex::ErrorMessage(again.result);
  EXPECT_EQ(again.rows, first.rows);
}

// The wait line says who holds the table and for how long, redrawn only when
// the seconds change, and ends before the first phase's bar.
TEST(WaitLine, NamesTheHolderAndTheSecondsThenGivesWayToTheBars) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    tambril::cli::PhaseBars bars({"header"}, "later", nex::kPhaseWaiting, out,
                                 tambril::cli::ProgressBar::Display::always);
    const char* long_wait = "Waiting for process 1234 (tambril), process 5678 (other), which hold the table";
    const char* short_wait = "Waiting for process 1234 (tambril), which holds the table";
    bars.report(nex::kPhaseWaiting, 0, long_wait);
    bars.report(nex::kPhaseWaiting, 0, long_wait);
    bars.report(nex::kPhaseWaiting, 1, short_wait);
    bars.report(nex::kPhaseHeader, 100, "");
    bars.finish();
  }
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  const std::string first = "\rwaiting for process 1234 (tambril), process 5678 (other), which hold the table: 0 s";
  const std::string second = "\rwaiting for process 1234 (tambril), which holds the table: 1 s";
  ASSERT_EQ(text.rfind(first, 0), 0u) << text;
  // The shorter line blanks what is left of the longer one.
  const std::size_t blank = first.size() - 1 - (second.size() - 1);
  EXPECT_EQ(text.substr(first.size(), second.size() + blank + 1), second + std::string(blank, ' ') + "\n") << text;
  EXPECT_NE(text.find("\rheader  ["), std::string::npos) << text;
}

}  // namespace
}  // namespace mendwell::testing
