// Giving a rebuild up through its progress routine, and a wait for a table
// another process holds: reported as it goes, and given up the same way.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "nex/callback.h"
#include "ravlin/cur_props.h"
#include "tests/ravlin/rebuild/rebuild_fixture.h"
#include "tests/support/lock_holder.h"

namespace mendwell::testing {
namespace {

// The text of the note of the table's only run.
std::string OnlyRunNote(const std::string& table) {
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(table + ".repair"))
    if (e.is_directory()) runs.push_back(e.path());
  if (runs.size() != 1) {
    ADD_FAILURE() << runs.size() << " runs";
    return "";
  }
  const Bytes note = ReadFile(runs.front() / ".run");
  return std::string(note.begin(), note.end());
}

// A progress routine, reached as the C++ call's or as the registered one:
// it answers each report with `answer`.
std::function<int(int phase, int percent, const std::string& message)> g_answer;
std::int32_t Registered(std::int32_t, std::uint32_t, void* report) {
  const auto* info = static_cast<const nex::ProgressInfo*>(report);
  return g_answer(info->phase, info->percentDone, info->message);
}

class Routine {
 public:
  explicit Routine(std::function<int(int, int, const std::string&)> answer) {
    g_answer = std::move(answer);
    EXPECT_EQ(nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer_, &buffer_, Registered), 0);
  }
  ~Routine() {
    nex::RegisterCallback(0, nex::kCallbackProgress, 0, sizeof buffer_, &buffer_, nullptr);
    g_answer = nullptr;
  }
  Routine(const Routine&) = delete;
  Routine& operator=(const Routine&) = delete;
  // The same answers, for the C++ call.
  static ravlin::RebuildSettings Settings() {
    ravlin::RebuildSettings settings;
    settings.progress = [](std::uint8_t phase, std::uint16_t percent, std::string_view message) {
      return g_answer(phase, percent, std::string(message));
    };
    return settings;
  }

 private:
  nex::ProgressInfo buffer_{};
};

// Every way in: the registered routine (as the desktop program rebuilds,
// through the C functions) or the C++ call's; a table written as its
// records come (no unique index besides the key) or after they are sorted
// (one); stopped at each phase. Once the new table has taken the table's
// place, the run finishes whatever the answer.
TEST_F(RebuildFixture, ACancelledRebuildChangesNothingAndSaysSoInItsNote) {
  struct Case {
    const char* name;
    bool registered;
    bool writtenAsRead;  // the table has no unique secondary index
    int phase;
    int percent;  // the first report of `phase` at or above it is answered nonzero
    bool cancelled;
  } cases[] = {
      {"reading the header", true, false, nex::kPhaseHeader, 0, true},
      {"reading every block", false, false, nex::kPhaseIndexes, 50, true},
      {"reading the records", true, false, nex::kPhaseData, 0, true},
      {"reading the records, the new table written beside as they come", false, true, nex::kPhaseData, 50, true},
      {"writing the new table beside the table", false, false, nex::kPhaseRebuild, 50, true},
      {"the new table and the side tables written", true, false, nex::kPhaseRebuild, 98, true},
      {"the new table in place", false, false, nex::kPhaseRebuild, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("t.db.repair"));
    fs::remove(path("t.db"));
    std::string t;
    if (c.writtenAsRead) {
      tambril::cli::StructureSpec form;
      form.fields = {"Id:long:key", "Name:alpha(20)", "City:alpha(12)"};
      form.indexes = {"ByCity=City"};
      std::vector<std::vector<std::string>> rows;
      for (int i = 0; i < 3000; ++i) rows.push_back({std::to_string(i + 1), "Name " + std::to_string(i), "Oslo"});
      t = Make("t.db", form, rows);
    } else {
      t = MakeTable("t.db", 3000);
    }
    const Bytes before = ReadFile(t);
    ravlin::OwnedDescriptor descriptor;
    ASSERT_EQ(ravlin::MakeDescriptor(t, "", descriptor), nex::kOk);
    bool answered = false;
    const Routine routine([&](int phase, int percent, const std::string&) {
      if (answered || phase != c.phase || percent < c.percent) return 0;
      answered = true;
      return 1;
    });
    ravlin::RebuildReport report;
    const nex::Result r =
        c.registered ? RvRebuildTable(session_, t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                                      descriptor.data())
                     : ravlin::RebuildTableWith(t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                                                descriptor.data(), Routine::Settings(), &report);
    ASSERT_TRUE(answered);
    if (!c.cancelled) {
      EXPECT_EQ(r, nex::kOk) << nex::ErrorMessage(r);
      EXPECT_NE(OnlyRunNote(t).find("stage=done\n"), std::string::npos) << OnlyRunNote(t);
      continue;
    }
    EXPECT_EQ(r, nex::kCancelled);
    EXPECT_NE(nex::ErrorMessage(nex::kCancelled).find(t + ": the rebuild was cancelled; the table was left as it was"),
              std::string::npos)
        << nex::ErrorMessage(nex::kCancelled);
    EXPECT_EQ(ReadFile(t), before);
    // Stopped while the header was read, before its run began: it leaves
    // nothing; later, its run folder, and no temporary file.
    const bool runBegan = c.phase != nex::kPhaseHeader;
    const std::set<std::string> left = runBegan ? std::set<std::string>{"t.db", "t.db.repair"}
                                                : std::set<std::string>{"t.db"};
    EXPECT_EQ(Listing(), left);
    if (runBegan) {
      const std::string note = OnlyRunNote(t);
      EXPECT_NE(note.find("stage=cancelled\n"), std::string::npos) << note;
      EXPECT_NE(note.find("cancelled by the user"), std::string::npos) << note;
    }
    // The next rebuild goes through, and tells of the cancelled one.
    ravlin::RebuildReport next;
    ASSERT_EQ(Rebuild(t, next), nex::kOk) << nex::ErrorMessage(nex::kIoError);
    EXPECT_EQ(next.unfinishedRuns.size(), runBegan ? 1u : 0u);
    EXPECT_EQ(Count(t), 3000u);
  }
}

using test::LockHolder;

// Whatever takes the table's lock for the desktop program says, while it
// waits, who holds the table and for how long, and gives the wait up when
// the routine answers so: long before the lock wait is over, with nothing
// changed.
TEST_F(RebuildFixture, AWaitForAHeldTableIsReportedAndCanBeGivenUp) {
  const std::string t = MakeTable("t.db", 50);
  const Bytes before = ReadFile(t);
  ravlin::OwnedDescriptor descriptor;
  ASSERT_EQ(ravlin::MakeDescriptor(t, "", descriptor), nex::kOk);
  std::vector<std::uint8_t> props(ravlin::cur_props::kSize);
  struct Case {
    const char* name;
    std::function<nex::Result()> run;
  } cases[] = {
      {"verify", [&] {
         std::int32_t level = 0;
         return RvVerifyTable(session_, t.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level);
       }},
      {"figures", [&] { return RvFillCURProps(session_, t.c_str(), props.data()); }},
      {"rebuild",
       [&] {
         return RvRebuildTable(session_, t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                               descriptor.data());
       }},
      {"rebuild, C++ call",
       [&] {
         ravlin::RebuildReport report;
         return ravlin::RebuildTableWith(t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                                         descriptor.data(), Routine::Settings(), &report);
       }},
      {"descriptor",
       [&] {
         ravlin::OwnedDescriptor d;
         return ravlin::MakeDescriptor(t, "", d);
       }},
  };
  ::setenv("MENDWELL_LOCK_WAIT", "20", 1);
  const LockHolder holder(t);
  const std::string holds = "process " + std::to_string(holder.pid()) + " (lockholder)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seconds;
    const Routine routine([&](int phase, int percent, const std::string& message) {
      EXPECT_EQ(phase, nex::kPhaseWaiting);
      EXPECT_EQ(message, "Waiting for " + holds + ", which holds the table");
      seconds.push_back(percent);
      return percent >= 1 ? 1 : 0;
    });
    const auto started = std::chrono::steady_clock::now();
    const nex::Result r = c.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r, nex::kCancelled);
    EXPECT_NE(nex::ErrorMessage(nex::kCancelled).find(t + ": the wait for the table was given up; " + holds + " holds it"),
              std::string::npos)
        << nex::ErrorMessage(nex::kCancelled);
    ASSERT_GE(seconds.size(), 2u);
    EXPECT_EQ(seconds.front(), 0);
    EXPECT_EQ(seconds.back(), 1);
    EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  }
  ::unsetenv("MENDWELL_LOCK_WAIT");
  EXPECT_EQ(ReadFile(t), before);
  EXPECT_FALSE(fs::exists(path("t.db.repair")));
}

}  // namespace
}  // namespace mendwell::testing
