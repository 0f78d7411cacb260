// A rebuild interrupted at every one of its file-system steps, as by a crash
// (the process ends there: nothing is cleaned up) and as by an I/O error.
#include <sys/wait.h>
#include <unistd.h>

#include "cli/damage.h"
#include "tests/rebuild/rebuild_fixture.h"

namespace mendwell::testing {
namespace {

namespace damage = tambril::cli::damage;
using ravlin::testing::FaultMode;

struct Outcome {
  Bytes table;
  std::uint64_t keyViolations = 0;
  std::uint64_t problems = 0;
};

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

  std::string Fresh(const std::string& name, const Bytes& damaged) {
    const std::filesystem::path sub = dir_ / name;
    std::filesystem::remove_all(sub);
    std::filesystem::create_directories(sub);
    const std::string t = (sub / "t.db").string();
    WriteFile(t, damaged);
    return t;
  }

  static std::string Side(const std::string& table, const char* name) {
    return (std::filesystem::path(table).parent_path() / name).string();
  }

  nex::Result RebuildAt(const std::string& t, ravlin::RebuildReport& report) {
    ravlin::OwnedDescriptor d;
    if (nex::Result r = ravlin::MakeDescriptor(t, path("shape.db"), d)) return r;
    return ravlin::RebuildTableWith(t.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.data(), {},
                                    &report);
  }

  // What must hold right after an interruption: the table is the old one or
  // the complete new one; whatever stands under a side table's name is
  // complete.
  void ExpectIntact(const std::string& t, const Bytes& damaged, const Outcome& done) {
    const Bytes now = ReadFile(t);
    EXPECT_TRUE(now == damaged || now == done.table) << "the table is neither the old nor the new one";
    if (std::filesystem::exists(Side(t, "Backup.Db"))) {
      EXPECT_EQ(ReadFile(Side(t, "Backup.Db")), damaged);
    }
    for (auto [name, count] : {std::pair{"KEYVIOL.DB", done.keyViolations}, std::pair{"PROBLEM.DB", done.problems}}) {
      if (std::filesystem::exists(Side(t, name))) {
        EXPECT_EQ(nex::Table(Side(t, name)).recordCount(), count) << name;
      }
    }
    if (std::filesystem::exists(Side(t, "Rebuild.DB"))) {
      EXPECT_NO_THROW(nex::Table(Side(t, "Rebuild.DB")));
    }
  }

  // The next run completes, says what happened, and leaves the outcome of an
  // uninterrupted rebuild and no leftovers.
  void ExpectNextRunRecovers(const std::string& t, const Bytes& damaged, const Outcome& done) {
    const bool noted = std::filesystem::exists(Side(t, ".t.db.rebuild"));
    if (!noted && ReadFile(t) == done.table) {
      // Interrupted after its last necessary step (the note was removed): the
      // run is complete, and a next run would be a rebuild of its own.
      EXPECT_EQ(ReadFile(Side(t, "Backup.Db")), damaged);
      EXPECT_EQ(nex::Table(Side(t, "KEYVIOL.DB")).recordCount(), done.keyViolations);
      EXPECT_EQ(nex::Table(Side(t, "PROBLEM.DB")).recordCount(), done.problems);
      return;
    }
    ravlin::RebuildReport report;
    ASSERT_EQ(RebuildAt(t, report), nex::kOk) << nex::ErrorMessage(nex::kIoError);
    EXPECT_EQ(report.previousRunInterrupted, noted);
    bool said = false;
    for (const auto& row : report.rows) said = said || row.role == "previous run";
    EXPECT_EQ(said, noted);
    ++(report.finishedPreviousRun ? finished_ : restarted_);
    EXPECT_EQ(ReadFile(t), done.table);
    EXPECT_EQ(ReadFile(Side(t, "Backup.Db")), damaged);
    EXPECT_EQ(nex::Table(Side(t, "KEYVIOL.DB")).recordCount(), done.keyViolations);
    EXPECT_EQ(nex::Table(Side(t, "PROBLEM.DB")).recordCount(), done.problems);
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(t).parent_path())) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.size() > 6 && n.compare(n.size() - 6, 6, ".rvtmp") == 0) << n;
      EXPECT_NE(n, ".t.db.rebuild");
    }
  }

  int finished_ = 0;   // next runs that only finished an interrupted run
  int restarted_ = 0;  // next runs that rebuilt afresh
};

TEST_F(CrashSafety, ACrashAtAnyStepLeavesTheOldOrTheNewTableAndTheNextRunSaysSo) {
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
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ravlin::testing::SetFault(step, FaultMode::kExit);
      ravlin::RebuildReport report;
      ::_exit(RebuildAt(t, report) == nex::kOk ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) break;  // no step left to crash at
    ASSERT_EQ(WEXITSTATUS(status), ravlin::testing::kCrashExitStatus);
    ExpectIntact(t, damaged, done);
    ExpectNextRunRecovers(t, damaged, done);
    ASSERT_LT(step, 500u);
  }
  EXPECT_GT(step, 20u) << "the rebuild should have many steps";
  // Interruptions before and after the table was replaced were both seen.
  EXPECT_GT(finished_, 0);
  EXPECT_GT(restarted_, 0);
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
    ravlin::testing::SetFault(step, FaultMode::kThrow);
    ravlin::RebuildReport report;
    const nex::Result r = RebuildAt(t, report);
    ravlin::testing::SetFault(0, FaultMode::kThrow);
    if (r == nex::kOk) break;
    EXPECT_EQ(r, nex::kIoError);
    EXPECT_NE(nex::ErrorMessage(r).find("injected fault"), std::string::npos) << nex::ErrorMessage(r);
    ExpectIntact(t, damaged, done);
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(t).parent_path())) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.size() > 6 && n.compare(n.size() - 6, 6, ".rvtmp") == 0) << n;
    }
    ExpectNextRunRecovers(t, damaged, done);
    ASSERT_LT(step, 500u);
  }
}

}  // namespace
}  // namespace mendwell::testing
