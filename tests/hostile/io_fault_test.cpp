// Reads and writes that fail, at every one of an operation's file-system
// steps in turn: creating a table, importing into one, verifying one (and
// writing its error table), reading a table's properties and rebuilding.
// Each failure is a clear error, nothing stands half-written under a final
// name, no temporary file is left behind, and the table is unchanged.
#include <string>

#include "cli/command_error.h"
#include "cli/import_export.h"
#include "ravlin/repair_api.h"
#include "tambril/file_io.h"
#include "tests/hostile/library_fixture.h"
#include "tests/support/io_faults.h"

namespace mendwell::testing {
namespace {

// Every call of the file layer counts, opens and reads included.
void SetIoFault(std::uint64_t step, std::uint64_t count = 1) {
  if (step == 0) return ClearFault();
  SetFault(step, FaultMode::kThrow, Steps::kAll, count);
}
std::uint64_t IoStepsTaken() { return StepsTaken(); }

class IoFaults : public LibraryFixture {
 protected:
  void TearDown() override {
    SetIoFault(0);
    LibraryFixture::TearDown();
  }

  // Runs `attempt` with the fault at step 1, 2, ... until it succeeds,
  // checking `afterFailure` after each failed run; returns the steps of the
  // run that succeeded.
  template <class Attempt, class Check>
  std::uint64_t AtEveryStep(Attempt attempt, Check afterFailure) {
    for (std::uint64_t step = 1;; ++step) {
      SCOPED_TRACE("I/O error at step " + std::to_string(step));
      // From that step on the device fails: a read that is retried fails
      // again, as on a disk that lost a sector.
      SetIoFault(step, UINT64_MAX);
      const bool ok = attempt();
      const std::uint64_t steps = IoStepsTaken();
      SetIoFault(0);
      if (ok) {
        EXPECT_LT(steps, step) << "succeeded although its step " << step << " failed";
        return step - 1;
      }
      afterFailure();
      if (step > 200) {
        ADD_FAILURE() << "no success after 200 steps";
        return step;
      }
    }
  }
};

TEST_F(IoFaults, CreatingATableFailsCleanly) {
  tambril::cli::StructureSpec spec;
  spec.fields = {"Id:long:key", "Name:alpha(20)"};
  spec.indexes = {"ByName=Name"};
  const tambril::TableStructure s = tambril::cli::ParseStructure(spec);
  const fs::path work = FreshDir("w");
  const fs::path t = work / "t.db";
  const std::uint64_t steps = AtEveryStep(
      [&] {
        try {
          nex::CreateTable(t.string(), s);
          return true;
        } catch (const nex::TableError& e) {
          EXPECT_EQ(e.code(), nex::kIoError) << e.what();
          EXPECT_NE(std::string(e.what()).find(t.string()), std::string::npos) << e.what();
          return false;
        }
      },
      [&] { EXPECT_TRUE(Snapshot(work).empty()) << "something was left in the directory"; });
  EXPECT_GE(steps, 5u);
  EXPECT_EQ(nex::Table(t.string()).recordCount(), 0u);
}

TEST_F(IoFaults, ImportingFailsCleanlyAndTheTableKeepsItsRecords) {
  const fs::path work = FreshDir("w");
  const fs::path t = work / "t.db";
  MakeTable(t, 12);
  const fs::path csv = work / "more.csv";
  WriteFile(csv, [] {
    std::string text = "Id,Name,City,Code\n";
    for (int i = 100; i < 105; ++i) text += std::to_string(i) + ",N" + std::to_string(i) + ",Pune,X" + std::to_string(i) + "\n";
    return Bytes(text.begin(), text.end());
  }());
  const auto before = Snapshot(work);
  const Bytes table = ReadFile(t);
  bool inPlace = false;
  const std::uint64_t steps = AtEveryStep(
      [&] {
        try {
          tambril::cli::ImportCsv(t.string(), csv.string(), tambril::cli::ProgressBar::Display::never);
          return true;
        } catch (const tambril::cli::CommandError& e) {
          EXPECT_EQ(e.exitStatus(), tambril::cli::kExitCannotRun) << e.what();
          // Only the folder's sync after the rename failed: the error says so.
          inPlace = std::string(e.what()).find("the new file is in place") != std::string::npos;
          return false;
        }
      },
      [&] {
        if (inPlace) {
          EXPECT_EQ(nex::Table(t.string()).recordCount(), 17u);
          WriteFile(t, table);
        }
        EXPECT_EQ(Snapshot(work), before);
      });
  EXPECT_GE(steps, 8u) << "reading the table and writing its new file";
  EXPECT_EQ(nex::Table(t.string()).recordCount(), 17u);

  // A CSV file that cannot be read is named in the error, and changes nothing.
  const auto afterImport = Snapshot(work);
  fs::create_directories(work / "dir.csv");
  try {
    tambril::cli::ImportCsv(t.string(), (work / "dir.csv").string(), tambril::cli::ProgressBar::Display::never);
    ADD_FAILURE() << "a directory was imported";
  } catch (const tambril::cli::CommandError& e) {
    EXPECT_EQ(e.exitStatus(), tambril::cli::kExitCannotRun) << e.what();
    EXPECT_NE(std::string(e.what()).find("dir.csv"), std::string::npos) << e.what();
  }
  fs::remove(work / "dir.csv");
  EXPECT_EQ(Snapshot(work), afterImport);
}

// The table is only read, and its error table is replaced whole or not at
// all: after a failure the previous error table is still there, unchanged.
TEST_F(IoFaults, VerifyingFailsCleanlyAndKeepsThePreviousErrorTable) {
  const fs::path work = FreshDir("w");
  const fs::path t = work / "t.db";
  MakeTable(t);
  std::int32_t level = -1;
  ASSERT_EQ(Verify(t, &level), 0);
  ASSERT_TRUE(fs::exists(work / "t.db.repair" / "VERIFY.DB"));
  const auto before = Snapshot(work);
  const Bytes findings = ReadFile(work / "t.db.repair" / "VERIFY.DB");
  const std::uint64_t steps = AtEveryStep(
      [&] {
        level = 77;
        const RvResult r = Verify(t, &level);
        if (r == 0) return true;
        EXPECT_EQ(r, nex::kIoError);
        EXPECT_EQ(level, 77) << "a level was reported for a verification that failed";
        return false;
      },
      [&] {
        // Only the folder's sync after the rename failed: the new findings
        // (the same as before) are in place, and the error says so.
        if (nex::ErrorMessage(nex::kIoError).find("the new file is in place") != std::string::npos)
          WriteFile(work / "t.db.repair" / "VERIFY.DB", findings);
        EXPECT_EQ(Snapshot(work), before);
      });
  EXPECT_GE(steps, 8u) << "reading the table and writing the error table";
  EXPECT_EQ(level, 0);
}

// Reading a table's header for its properties and for a descriptor: a sound
// header copy is enough (the other may sit where the device fails); without
// one the call fails with an I/O error, never "not a table".
TEST_F(IoFaults, ReadingPropertiesFailsWithAClearResult) {
  const fs::path t = dir_ / "t.db";
  MakeTable(t);
  for (const bool counts : {false, true}) {
    SCOPED_TRACE(counts ? "descriptor counts" : "properties");
    int failed = 0;
    for (std::uint64_t step = 1; step < 200; ++step) {
      SCOPED_TRACE("I/O error from step " + std::to_string(step));
      SetIoFault(step, UINT64_MAX);
      const RvResult r = counts ? Counts(t) : Props(t);
      const std::uint64_t steps = IoStepsTaken();
      SetIoFault(0);
      if (steps < step) {
        EXPECT_EQ(r, 0);
        break;
      }
      if (r != 0) ++failed;
      EXPECT_TRUE(r == 0 || r == nex::kIoError) << r;
    }
    EXPECT_GT(failed, 0) << "a header that cannot be read fails the call";
  }
}

// The rebuild's own writes have their own fault injection; here its reads of
// the table fail, before anything is written.
// A read that fails at any step of a rebuild: while the table's header is
// read, the rebuild is refused and nothing changes; once the backup stands,
// the salvage goes on around the bytes the device could not give, names
// them in the run's report, and the rebuilt table is sound.
TEST_F(IoFaults, ARebuildWhoseReadsFailChangesNothingOrSalvagesAroundThem) {
  const fs::path work = FreshDir("w");
  const fs::path t = work / "t.db";
  MakeTable(t, 400);
  const Bytes original = ReadFile(t);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t, d), 0);
  const auto before = Snapshot(work);
  int salvaged = 0;
  for (std::uint64_t step = 1;; ++step) {
    SCOPED_TRACE("read error at step " + std::to_string(step));
    fs::remove_all(work / "t.db.repair");
    WriteFile(t, original);
    // Two reads in a row fail: the whole read, and the first block read
    // again on its own, as a place the device cannot read at all.
    SetFault(step, FaultMode::kThrow, Steps::kReads, 2);
    const RvResult r = Rebuild(t, d);
    const std::uint64_t steps = IoStepsTaken();
    SetIoFault(0);
    if (steps < step) {
      EXPECT_EQ(r, 0);
      break;  // no read left to fail
    }
    if (r != 0) {
      EXPECT_EQ(r, nex::kIoError);
      EXPECT_EQ(Snapshot(work), before);
      continue;
    }
    ++salvaged;
    std::vector<ravlin::RepairRun> runs;
    ASSERT_EQ(ravlin::ListRepairRuns(t.string(), runs), nex::kOk);
    ASSERT_EQ(runs.size(), 1u);
    bool named = false;
    const nex::Table report(runs[0].folder + "/Rebuild.DB");
    report.scan([&](const std::uint8_t* row) {
      named = named || nex::FieldText(report.structure(), report.layout(), row, 6).find("could not be read (the "
                                                                                         "device reported an error)") !=
                           std::string::npos;
      return true;
    });
    EXPECT_TRUE(named) << "the unreadable bytes are named in the run's report";
    EXPECT_EQ(ReadFile(runs[0].backup), original) << "the backup is the table as it was";
    std::int32_t level = -1;
    ASSERT_EQ(Verify(t, &level), 0);
    EXPECT_EQ(level, 0);
    ASSERT_LT(step, 400u);
  }
  // A failure the header search recovers from (a retry, the other copy)
  // does not stop the rebuild; a device that fails every read does, and
  // changes nothing.
  EXPECT_GT(salvaged, 0);
  fs::remove_all(work / "t.db.repair");
  WriteFile(t, original);
  SetFault(1, FaultMode::kThrow, Steps::kReads, UINT64_MAX);
  const RvResult r = Rebuild(t, d);
  SetIoFault(0);
  EXPECT_EQ(r, nex::kIoError);
  EXPECT_EQ(Snapshot(work), before);
}

// A restore whose reads fail from any point on: it restores the whole
// backup, or fails with an I/O error and leaves the table as it was; it never
// puts back a copy with holes.
TEST_F(IoFaults, ARestoreWhoseReadsFailNeverPutsBackAPartialCopy) {
  const fs::path work = FreshDir("w");
  const fs::path t = work / "t.db";
  MakeTable(t, 200);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t, d), 0);
  ASSERT_EQ(Rebuild(t, d), 0);
  std::vector<ravlin::RepairRun> runs;
  ASSERT_EQ(ravlin::ListRepairRuns(t.string(), runs), nex::kOk);
  ASSERT_EQ(runs.size(), 1u);
  const Bytes backup = ReadFile(runs[0].backup);
  MakeTable(work / "other.db", 30);
  const Bytes current = ReadFile(work / "other.db");
  int failed = 0;
  for (std::uint64_t step = 1; step < 400; ++step) {
    SCOPED_TRACE("reads fail from step " + std::to_string(step));
    WriteFile(t, current);
    SetFault(step, FaultMode::kThrow, Steps::kReads, UINT64_MAX);
    ravlin::RestoreReport report;
    const nex::Result r = ravlin::RestoreRun(t.string(), runs[0].folder, &report);
    const std::uint64_t steps = StepsTaken();
    SetIoFault(0);
    if (r == nex::kOk) {
      EXPECT_EQ(ReadFile(t), backup);
    } else {
      ++failed;
      // An I/O error, or (while the run's note cannot be read) no such run.
      EXPECT_TRUE(r == nex::kIoError || r == nex::kNotFound) << nex::ErrorMessage(r);
      EXPECT_EQ(ReadFile(t), current);
    }
    if (steps < step) break;
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace mendwell::testing
