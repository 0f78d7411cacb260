// A rebuild interrupted at every one of its file-system steps, as by a crash
// (the process ends there: nothing is cleaned up) and as by an I/O error.
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "ravlin/repair_api.h"
#include "tests/ravlin/rebuild/rebuild_fixture.h"
#include "tests/support/damage.h"

namespace mendwell::testing {
namespace {

namespace damage = ::mendwell::testing::damage;

struct Outcome {
  Bytes table;
  std::uint64_t keyViolations = 0;
  std::uint64_t problems = 0;
};

namespace fs = std::filesystem;

bool IsTemporary(const std::string& name) { return name.size() > 6 && name.compare(name.size() - 6, 6, ".rvtmp") == 0; }

class CrashSafety : public RebuildFixture {
 protected:
  // A damaged table (a record for the problem table, an unreadable index
  // block), rebuilt to a structure with a new unique index on City, which
  // sends all but the first record of each city to the key-violation table.
  Bytes Damaged() {
    const std::string t = MakeTable("t.db", 300);
    damage::InvalidFieldValue(t);
    damage::FlipByte(t, damage::BlockRole::kIndexLeaf);
    const Bytes d = ReadFile(t);
    std::filesystem::remove(t);
    auto form = CustomerForm();
    form.indexes.push_back("UniqueCity=City:unique");
    Make("shape.db", form, {});
    return d;
  }

  // A directory holding the damaged table and, in its repair folder, the
  // evidence of two finished runs: a rebuild, and a restore of its backup
  // (so the table is the damaged one again).
  std::string Fresh(const std::string& name, const Bytes& damaged) {
    const fs::path sub = dir_ / name;
    fs::remove_all(sub);
    fs::create_directories(sub);
    const std::string t = (sub / "t.db").string();
    WriteFile(t, damaged);
    ravlin::RebuildReport report;
    EXPECT_EQ(RebuildAt(t, report), nex::kOk);
    EXPECT_EQ(ravlin::RestoreRun(t, "", nullptr), nex::kOk);
    EXPECT_EQ(ReadFile(t), damaged);
    return t;
  }

  nex::Result RebuildAt(const std::string& t, ravlin::RebuildReport& report) {
    ravlin::OwnedDescriptor d;
    if (nex::Result r = ravlin::MakeDescriptor(t, path("shape.db"), d)) return r;
    return ravlin::RebuildTableWith(t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.data(), {},
                                    &report);
  }


  // What must hold right after an interruption: the table is the old one or
  // the complete new one; the finished runs are as they were; whatever
  // stands under a side table's name in the interrupted run is complete.
  void ExpectIntact(const std::string& t, const Bytes& damaged, const Outcome& done,
                    const std::map<std::string, Bytes>& finished) {
    const Bytes now = ReadFile(t);
    EXPECT_TRUE(now == damaged || now == done.table) << "the table is neither the old nor the new one";
    const auto tree = Tree(ravlin::RepairFolderOf(t));
    for (const auto& [file, bytes] : finished) {
      const auto it = tree.find(file);
      EXPECT_TRUE(it != tree.end() && it->second == bytes) << "a finished run changed: " << file;
    }
    const auto runs = Runs(t);
    if (runs.size() < 3) return;  // interrupted before its run folder existed
    const std::string run = runs.front().folder;
    if (runs.front().outcome == ravlin::RunOutcome::kComplete) {
      // Interrupted after its last necessary step.
      EXPECT_EQ(now, done.table);
      return;
    }
    if (fs::exists(run + "/Backup.Db")) {
      EXPECT_EQ(ReadFile(run + "/Backup.Db"), damaged);
    }
    for (auto [name, count] : {std::pair{"/KEYVIOL.DB", done.keyViolations}, std::pair{"/PROBLEM.DB", done.problems}})
      if (fs::exists(run + name)) {
        EXPECT_EQ(nex::Table(run + name).recordCount(), count) << name;
      }
    if (fs::exists(run + "/Rebuild.DB")) {
      EXPECT_NO_THROW(nex::Table(run + "/Rebuild.DB"));
    }
  }

  // The next run rebuilds the table as it is, reports the interrupted run,
  // leaves the interrupted run's evidence and no temporary file anywhere.
  void ExpectNextRunRecovers(const std::string& t, const Bytes& damaged, const Outcome& done) {
    const Bytes before = ReadFile(t);
    const auto runsBefore = Runs(t);
    const bool interruptedRun =
        runsBefore.size() >= 3 && runsBefore.front().outcome != ravlin::RunOutcome::kComplete;
    ++(before == damaged ? unchanged_ : replaced_);
    ravlin::RebuildReport report;
    ASSERT_EQ(RebuildAt(t, report), nex::kOk) << nex::ErrorMessage(nex::kIoError);
    ASSERT_EQ(report.unfinishedRuns.size(), interruptedRun ? 1u : 0u);
    if (interruptedRun) {
      EXPECT_EQ(report.unfinishedRuns.front(), runsBefore.front().name);
    }
    bool said = false;
    for (const auto& row : report.rows) said = said || row.role == "previous run";
    EXPECT_EQ(said, interruptedRun);
    EXPECT_EQ(ReadFile(t), done.table);
    EXPECT_EQ(ReadFile(report.backup), before);
    const bool fromDamaged = before == damaged;
    EXPECT_EQ(nex::Table(report.keyViolationTable).recordCount(), fromDamaged ? done.keyViolations : 0u);
    EXPECT_EQ(nex::Table(report.problemTable).recordCount(), fromDamaged ? done.problems : 0u);
    EXPECT_EQ(Runs(t).front().outcome, ravlin::RunOutcome::kComplete);
    for (const auto& e : fs::recursive_directory_iterator(fs::path(t).parent_path()))
      EXPECT_FALSE(IsTemporary(e.path().filename().string())) << e.path();
  }

  int unchanged_ = 0;  // interruptions that left the old table
  int replaced_ = 0;   // interruptions after the table was replaced
};

TEST_F(CrashSafety, ACrashAtAnyStepLeavesTheOldOrTheNewTableAndEveryFinishedRun) {
  const Bytes damaged = Damaged();
  Outcome done;
  {
    const std::string t = Fresh("reference", damaged);
    ravlin::RebuildReport report;
    ASSERT_EQ(RebuildAt(t, report), nex::kOk);
    ASSERT_GT(report.keyViolations, 0u);
    ASSERT_GT(report.problems, 0u);
    done = {ReadFile(t), report.keyViolations, report.problems};
  }
  std::uint64_t step = 1;
  for (;; ++step) {
    SCOPED_TRACE("crash at step " + std::to_string(step));
    const std::string t = Fresh("run", damaged);
    const auto finished = Tree(ravlin::RepairFolderOf(t));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetFault(step, FaultMode::kExit);
      ravlin::RebuildReport report;
      ::_exit(RebuildAt(t, report) == nex::kOk ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) break;  // no step left to crash at
    ASSERT_EQ(WEXITSTATUS(status), kCrashExitStatus);
    ExpectIntact(t, damaged, done, finished);
    ExpectNextRunRecovers(t, damaged, done);
    ASSERT_LT(step, 500u);
  }
  EXPECT_GT(step, 20u) << "the rebuild should have many steps";
  // Interruptions before and after the table was replaced were both seen.
  EXPECT_GT(unchanged_, 0);
  EXPECT_GT(replaced_, 0);
}

TEST_F(CrashSafety, AnIoErrorAtAnyStepFailsTheCallAndCleansUp) {
  const Bytes damaged = Damaged();
  Outcome done;
  {
    const std::string t = Fresh("reference", damaged);
    ravlin::RebuildReport report;
    ASSERT_EQ(RebuildAt(t, report), nex::kOk);
    done = {ReadFile(t), report.keyViolations, report.problems};
  }
  for (std::uint64_t step = 1;; ++step) {
    SCOPED_TRACE("I/O error at step " + std::to_string(step));
    const std::string t = Fresh("run", damaged);
    const auto finished = Tree(ravlin::RepairFolderOf(t));
    SetFault(step, FaultMode::kThrow);
    ravlin::RebuildReport report;
    const nex::Result r = RebuildAt(t, report);
    ClearFault();
    if (r == nex::kOk) break;
    EXPECT_EQ(r, nex::kIoError);
    EXPECT_NE(nex::ErrorMessage(r).find("Input/output error"), std::string::npos) << nex::ErrorMessage(r);
    ExpectIntact(t, damaged, done, finished);
    for (const auto& e : fs::recursive_directory_iterator(fs::path(t).parent_path()))
      EXPECT_FALSE(IsTemporary(e.path().filename().string())) << e.path();
    const auto runs = Runs(t);
    if (runs.size() >= 3 && runs.front().outcome != ravlin::RunOutcome::kComplete) {
      if (ReadFile(t) == done.table) {
        // Only a sync after the rename failed: the run did its work, and its
        // note keeps the stage it reached rather than "failed".
        EXPECT_EQ(runs.front().outcome, ravlin::RunOutcome::kInterrupted);
      } else {
        EXPECT_EQ(runs.front().outcome, ravlin::RunOutcome::kFailed);
        EXPECT_NE(runs.front().message.find("Input/output error"), std::string::npos) << runs.front().message;
      }
    }
    ExpectNextRunRecovers(t, damaged, done);
    ASSERT_LT(step, 500u);
  }
}

}  // namespace
}  // namespace mendwell::testing
