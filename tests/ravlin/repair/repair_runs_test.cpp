// What the repair folder keeps across runs: each rebuild's evidence in its
// own run folder, never replaced by a later run; earlier runs that did not
// finish reported by the next; values a new structure cannot take named;
// and a restore that brings back a backup's exact bytes and can be undone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "ravlin/repair/folder.h"
#include "ravlin/repair_api.h"
#include "tests/ravlin/rebuild/rebuild_fixture.h"
#include "tests/support/damage.h"

namespace mendwell::testing {
namespace {

namespace damage = ::mendwell::testing::damage;
namespace fs = std::filesystem;

// File-layer hooks that run `act` before each call (its result: 0 to make
// the call, or the errno value it fails with), installed while alive.
class Hook : public tambril::io::Hooks {
 public:
  explicit Hook(std::function<int(const tambril::io::Event&)> act) : act_(std::move(act)) {
    previous_ = tambril::io::SetHooks(this);
  }
  ~Hook() override { tambril::io::SetHooks(previous_); }
  int before(const tambril::io::Event& e) override { return act_(e); }

 private:
  std::function<int(const tambril::io::Event&)> act_;
  tambril::io::Hooks* previous_ = nullptr;
};

class RepairRuns : public RebuildFixture {
 protected:
  // A table with a record for the problem table and an unreadable data block.
  std::string Damaged(const std::string& name, int rows) {
    const std::string t = MakeTable(name, rows);
    damage::InvalidFieldValue(t);
    damage::FlipByte(t, damage::BlockRole::kIndexLeaf);
    return t;
  }
};

// A rebuild repeated (a queued second click, a second try) gets a folder of
// its own each time; the first run's backup stays the damaged original and
// its side tables stay as they were. Two tables in one directory never share
// a side table.
TEST_F(RepairRuns, RepeatedRebuildsAndNeighbouringTablesKeepTheirOwnEvidence) {
  const std::string t = Damaged("t.db", 300);
  const std::string u = Damaged("u.db", 120);
  const Bytes damaged = ReadFile(t);
  struct stat original;
  ASSERT_EQ(::stat(t.c_str(), &original), 0);
  ravlin::RebuildReport first;
  ASSERT_EQ(Rebuild(t, first), nex::kOk);
  EXPECT_FALSE(first.backupIsCopy);
  struct stat backup;
  ASSERT_EQ(::stat(first.backup.c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, original.st_ino) << "the backup is the original file, not a copy";
  ASSERT_GT(first.problems, 0u);
  const auto firstRun = Tree(first.runFolder);

  ASSERT_EQ(RebuildViaLibrary(t), 0);
  ASSERT_EQ(RebuildViaLibrary(t), 0);
  ravlin::RebuildReport neighbour;
  ASSERT_EQ(Rebuild(u, neighbour), nex::kOk);

  const auto runs = Runs(t);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.back().folder, first.runFolder) << "newest first";
  for (const auto& r : runs) EXPECT_EQ(r.outcome, ravlin::RunOutcome::kComplete) << r.name;
  EXPECT_EQ(Tree(first.runFolder), firstRun);
  EXPECT_EQ(ReadFile(first.backup), damaged);
  EXPECT_EQ(Count(first.problemTable), first.problems);
  EXPECT_EQ(runs.back().problems, first.problems);
  EXPECT_EQ(runs.front().problems, 0u) << "the later runs rebuilt a sound table";

  EXPECT_EQ(Runs(u).size(), 1u);
  EXPECT_EQ(Count(neighbour.problemTable), neighbour.problems);
  EXPECT_EQ(fs::path(neighbour.runFolder).parent_path(), fs::path(path("u.db.repair")));
  // Nothing but the tables and their repair folders beside them.
  EXPECT_EQ(Listing(), (std::set<std::string>{"t.db", "t.db.repair", "u.db", "u.db.repair"}));
}

// A run killed just before it replaced the table, then the table changed (a
// row appended), then a new rebuild: the new one reports the earlier run and
// rebuilds the table as it is now, with the new row.
TEST_F(RepairRuns, AnInterruptedRunIsReportedAndTheTableAsItIsNowIsRebuilt) {
  const std::string t = MakeTable("t.db", 200);
  SetFault(0);
  {
    // How many steps a run takes, on a copy.
    fs::copy_file(t, path("probe.db"));
    ravlin::RebuildReport report;
    ASSERT_EQ(Rebuild(path("probe.db"), report), nex::kOk);
  }
  const std::uint64_t steps = StepsTaken();
  const Bytes original = ReadFile(t);
  std::string interrupted;
  for (std::uint64_t step = steps; step > 0 && interrupted.empty(); --step) {
    fs::remove_all(path("t.db.repair"));
    WriteFile(t, original);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetFault(step, FaultMode::kExit);
      ravlin::RebuildReport report;
      ::_exit(Rebuild(t, report) == nex::kOk ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto runs = Runs(t);
    if (!runs.empty() && runs.front().message.find("just before it replaced the table") != std::string::npos)
      interrupted = runs.front().name;
  }
  ASSERT_FALSE(interrupted.empty()) << "no step left the run just before the table was replaced";

  tambril::cli::StructureSpec form = CustomerForm();
  const tambril::TableStructure s = tambril::cli::ParseStructure(form);
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  tambril::RecordSet added(layout.recordSize);
  std::uint8_t* r = added.appendZeroed();
  for (auto [f, text] : {std::pair<std::size_t, const char*>{0, "100000"}, {2, "Newcomer"}}) {
    ASSERT_FALSE(tambril::ParseValue(s.fields[f], text, r + layout.offsets[f]));
    tambril::SetFieldPresent(r, f, true);
  }
  nex::AppendRecords(t, std::move(added));
  const Bytes changed = ReadFile(t);

  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_EQ(report.unfinishedRuns, std::vector<std::string>{interrupted});
  EXPECT_EQ(report.kept, 201u);
  EXPECT_TRUE(nex::Table(t).lookup({"100000"}).has_value());
  EXPECT_EQ(ReadFile(report.backup), changed);
  const std::vector<std::string> rows = ErrorRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows.front().find("previous run: the rebuild run " + interrupted), std::string::npos) << rows.front();
  // The interrupted run is still there, and the run after this one no
  // longer reports it.
  EXPECT_EQ(Runs(t).size(), 2u);
  ravlin::RebuildReport again;
  ASSERT_EQ(Rebuild(t, again), nex::kOk);
  EXPECT_TRUE(again.unfinishedRuns.empty());
}

// A structure that leaves a field out, and one too narrow for some values:
// the values left out are counted per field in the report and the error
// table, and records whose value does not fit go whole to the problem
// table with the value in the reason.
TEST_F(RepairRuns, ValuesANewStructureCannotTakeAreNamedNeverDroppedSilently) {
  const std::string t = MakeTable("t.db", 40);  // names "Name 0" .. "Name 39"
  tambril::cli::StructureSpec narrow;
  narrow.fields = {"Id:long:key", "Seq:autoinc", "Name:alpha(6):required", "City:alpha(12)", "Active:logical",
                   "Since:date"};
  narrow.blockSize = 1024;
  const std::string shape = Make("shape.db", narrow, {});
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report, shape), nex::kOk);
  EXPECT_TRUE(report.restructured);
  std::map<std::string, std::uint64_t> dropped;
  for (const auto& d : report.dropped) dropped[d.field] = d.count;
  EXPECT_EQ(dropped["Code"], 40u) << "every record had a Code";
  EXPECT_EQ(dropped["Name"], 30u) << "\"Name 10\" .. \"Name 39\" do not fit 6 bytes";
  EXPECT_EQ(report.kept, 10u);
  EXPECT_EQ(report.problems, 30u);
  bool found = false;
  const nex::Table problems(report.problemTable);
  problems.scan([&](const std::uint8_t* r) {
    const std::string reason = nex::FieldText(problems.structure(), problems.layout(), r, 6);
    found = found || reason.find("\"Name 17\"") != std::string::npos;
    return true;
  });
  EXPECT_TRUE(found) << "the value that did not fit is in its record's reason";
  int structureRows = 0;
  for (const std::string& row : ErrorRows()) structureRows += row.rfind("structure: field", 0) == 0;
  EXPECT_EQ(structureRows, 2);
}

// A restore puts a run's backup back byte for byte, as a copy (later changes
// to the table leave the run folder alone), and keeps the table it replaced
// as the backup of a run of its own, so the restore itself can be undone.
TEST_F(RepairRuns, RestoreBringsBackTheExactBackupAndCanBeUndone) {
  const std::string t = Damaged("t.db", 200);
  const Bytes damaged = ReadFile(t);
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  const Bytes rebuilt = ReadFile(t);
  const auto firstRun = Tree(report.runFolder);

  ravlin::RestoreReport restored;
  ASSERT_EQ(ravlin::RestoreRun(t, "", &restored), nex::kOk);
  EXPECT_EQ(restored.restoredFrom, report.runFolder);
  EXPECT_EQ(ReadFile(t), damaged);
  EXPECT_EQ(ReadFile(restored.backup), rebuilt);
  auto runs = Runs(t);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.front().kind, ravlin::RunKind::kRestore);
  EXPECT_EQ(runs.front().outcome, ravlin::RunOutcome::kComplete);
  EXPECT_EQ(runs.front().restoredFrom, fs::path(report.runFolder).filename().string());

  // Changing the restored table leaves the run it came from as it was.
  struct stat a, b;
  ASSERT_EQ(::stat(t.c_str(), &a), 0);
  ASSERT_EQ(::stat(report.backup.c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino) << "the restored table is a copy";
  WriteFile(t, Bytes{'x'});
  EXPECT_EQ(Tree(report.runFolder), firstRun);

  // Undo: the restore run's backup goes back.
  ASSERT_EQ(ravlin::RestoreRun(t, runs.front().name, nullptr), nex::kOk);
  EXPECT_EQ(ReadFile(t), rebuilt);
  EXPECT_EQ(Runs(t).size(), 3u);
  EXPECT_EQ(ReadFile(Runs(t).front().backup), Bytes{'x'});

  // Errors name what is missing and change nothing.
  const auto before = Tree(path("t.db.repair"));
  EXPECT_EQ(ravlin::RestoreRun(t, "20000101T000000Z", nullptr), nex::kNotFound);
  EXPECT_EQ(ravlin::RestoreRun(path("other.db"), "", nullptr), nex::kNotFound);
  EXPECT_NE(nex::ErrorMessage(nex::kNotFound).find("no repair folder"), std::string::npos);
  EXPECT_EQ(Tree(path("t.db.repair")), before);
}

// A rebuild that stops before its run folder exists leaves no repair folder
// it made; one that was there before (the user's, empty) stays.
TEST_F(RepairRuns, ARebuildThatStopsBeforeItsRunLeavesNoRepairFolderItMade) {
  using tambril::io::Op;
  const std::string t = MakeTable("t.db", 30);
  const Bytes before = ReadFile(t);
  const std::string folder = ravlin::RepairFolderOf(t);
  const struct {
    const char* why;
    bool folderBefore;
    Op op;  // the call that fails: this one, on a path that starts with `at`
    std::string at;
  } cases[] = {
      {"the run folder cannot be made", false, Op::kMkdir, folder + "/"},
      {"the table's folder cannot be synced once the repair folder is made", false, Op::kSyncDir,
       fs::path(t).parent_path().string()},
      {"the run folder cannot be made in the user's repair folder", true, Op::kMkdir, folder + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.folderBefore) fs::create_directory(folder);
    int failed = 0;
    {
      const Hook hook([&](const tambril::io::Event& e) {
        const bool at = e.op == c.op && e.path && std::string(e.path).rfind(c.at, 0) == 0;
        return at ? (++failed, EIO) : 0;
      });
      ravlin::RebuildReport report;
      EXPECT_EQ(Rebuild(t, report), nex::kIoError);
    }
    EXPECT_GT(failed, 0) << "the call named never came";
    EXPECT_EQ(ReadFile(t), before);
    EXPECT_EQ(Listing(), c.folderBefore ? (std::set<std::string>{"t.db", "t.db.repair"}) : (std::set<std::string>{"t.db"}));
    if (c.folderBefore) {
      EXPECT_TRUE(fs::is_empty(folder));
    }
    fs::remove_all(folder);
  }
}

// A restore onto a missing table gives its copy the table's name only while
// the name is free: a missing file holds no lock, so a table another program
// makes meanwhile is never replaced unseen. The restore fails naming it, its
// run is noted failed, and the new table and the restored run stay as they
// are; once the name is free again the restore goes through.
TEST_F(RepairRuns, ARestoreOntoAMissingTableNeverReplacesATableThatAppeared) {
  using tambril::io::Op;
  const std::string t = Damaged("t.db", 100);
  const Bytes damaged = ReadFile(t);
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  const auto source = Tree(report.runFolder);
  fs::remove(t);

  int appeared = 0;
  {
    // Another program's table, made just before the copy takes the name.
    const Hook hook([&](const tambril::io::Event& e) {
      if ((e.op == Op::kLink || e.op == Op::kRename) && e.to && t == e.to && appeared++ == 0)
        WriteFile(t, Bytes{'n', 'e', 'w'});
      return 0;
    });
    EXPECT_EQ(ravlin::RestoreRun(t, "", nullptr), nex::kFileExists);
  }
  ASSERT_EQ(appeared, 1);
  const std::string message = nex::ErrorMessage(nex::kFileExists);
  EXPECT_NE(message.find(t + ": a file appeared at the table's path"), std::string::npos) << message;
  EXPECT_EQ(ReadFile(t), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(Tree(report.runFolder), source);
  EXPECT_EQ(Listing(), (std::set<std::string>{"t.db", "t.db.repair"})) << "no temporary file is left";
  auto runs = Runs(t);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.front().kind, ravlin::RunKind::kRestore);
  EXPECT_EQ(runs.front().outcome, ravlin::RunOutcome::kFailed);
  EXPECT_NE(runs.front().message.find("appeared"), std::string::npos) << runs.front().message;

  fs::remove(t);
  ravlin::RestoreReport restored;
  ASSERT_EQ(ravlin::RestoreRun(t, runs.back().name, &restored), nex::kOk);
  EXPECT_EQ(ReadFile(t), damaged);
  EXPECT_EQ(restored.backup, "") << "there was no table to keep";
  EXPECT_EQ(Runs(t).front().outcome, ravlin::RunOutcome::kComplete);
}

// A run folder's note is read as outside input: a note that lies about its
// files, is garbage or is huge gives an unfinished run in the listing and
// the next rebuild's report, and no path in it is followed.
TEST_F(RepairRuns, ForgedOrBrokenNotesAreReportedNeverFollowed) {
  const std::string t = MakeTable("t.db", 30);
  WriteFile(path("victim"), Bytes{'k', 'e', 'e', 'p'});
  const struct {
    const char* run;
    std::string note;
  } forged[] = {
      {"20200101T000000Z", "mendwell run note 2\nkind=rebuild\nstage=done\nbackup=../../victim\nkept=1\n"},
      {"20200101T000000Z-2", std::string(100000, '\xff')},
      {"20200101T000000Z-3", "stage=replacing\nbackup=/etc/passwd\nerrors=..\nsalvaged=99999999999999999999999\n"},
      {"20200101T000000Z-10", ""},
  };
  for (const auto& f : forged) {
    fs::create_directories(path("t.db.repair") + "/" + f.run);
    WriteFile(path("t.db.repair") + "/" + f.run + "/.run", Bytes(f.note.begin(), f.note.end()));
  }
  fs::create_directories(path("t.db.repair/not-a-run"));
  const auto runs = Runs(t);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.front().name, "20200101T000000Z-10") << "runs sort by time and number, not by text";
  for (const auto& r : runs) {
    EXPECT_TRUE(r.backup.empty()) << r.name << ": " << r.backup;
    EXPECT_FALSE(r.countsKnown) << r.name;
  }
  // A note that names a file outside its folder makes its run damaged.
  EXPECT_EQ(runs.back().outcome, ravlin::RunOutcome::kDamaged);
  EXPECT_EQ(runs[1].outcome, ravlin::RunOutcome::kDamaged) << runs[1].message;
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_EQ(report.unfinishedRuns.size(), 3u) << "the runs after the last finished one";
  EXPECT_EQ(ReadFile(path("victim")), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ravlin::RestoreRun(t, "20200101T000000Z", nullptr), nex::kInvalidParameter);
  EXPECT_EQ(ReadFile(path("victim")), (Bytes{'k', 'e', 'e', 'p'}));
}

// A run's note is written and read back as the same bytes at every stage a
// run writes; a stage no run writes, or none, is kept as read and named in
// what the listing says of the run.
TEST(RunNotes, EveryStageReadsBackAsWritten) {
  using ravlin::repair::EncodeNote;
  using ravlin::repair::ParseNote;
  using ravlin::repair::RunNote;
  using ravlin::repair::RunStage;
  const struct {
    RunStage stage;
    const char* text;
  } stages[] = {
      {RunStage::kStarted, "started"}, {RunStage::kBackedUp, "backed-up"}, {RunStage::kReplacing, "replacing"},
      {RunStage::kDone, "done"},       {RunStage::kFailed, "failed"},      {RunStage::kCancelled, "cancelled"},
  };
  for (const auto& s : stages) {
    SCOPED_TRACE(s.text);
    RunNote bare;
    bare.stage = s.stage;
    const std::string bareText = std::string("mendwell run note 2\nkind=rebuild\nstage=") + s.text + "\n";
    EXPECT_EQ(EncodeNote(bare), bareText);
    EXPECT_EQ(ParseNote(bareText).stage, s.stage);

    RunNote full;
    full.kind = ravlin::RunKind::kRestore;
    full.stage = s.stage;
    full.backup = "backup.db";
    full.keyViolations = "KEYVIOL.DB";
    full.problems = "PROBLEM.DB";
    full.errors = "Rebuild.DB";
    full.restoredFrom = "20261213T065812Z";
    full.message = "one\nline";
    full.backupKnown = true;
    full.backupSize = 4096;
    full.backupChecksum = 0xdeadbeef;
    full.countsKnown = true;
    full.salvaged = 1;
    full.kept = 2;
    full.keyViolationCount = 3;
    full.problemCount = 4;
    full.unreadable = 5;
    full.headerKnown = true;
    full.headerRecords = 6;
    const std::string fullText = std::string("mendwell run note 2\nkind=restore\nstage=") + s.text +
                                 "\nbackup=backup.db\nkeyviol=KEYVIOL.DB\nproblem=PROBLEM.DB\nerrors=Rebuild.DB\n"
                                 "restored-from=20261213T065812Z\nmessage=one line\nbackup-size=4096\n"
                                 "backup-xxh3=00000000deadbeef\nsalvaged=1\nkept=2\nkeyviolations=3\nproblems=4\n"
                                 "unreadable=5\nheader-records=6\n";
    EXPECT_EQ(EncodeNote(full), fullText);
    const RunNote read = ParseNote(fullText);
    EXPECT_EQ(read.kind, ravlin::RunKind::kRestore);
    EXPECT_EQ(read.stage, s.stage);
    EXPECT_TRUE(read.damage.empty()) << read.damage;
    EXPECT_EQ(EncodeNote(read), fullText);
  }

  // Read from a file: a stage no run writes is kept as written (on one line,
  // cut to 32 bytes), and no stage at all reads as an empty one.
  const struct {
    const char* note;
    const char* says;
  } unknown[] = {
      {"kind=restore\nstage=half-way\n", "half-way"},
      {"kind=restore\nstage=done\r\n", "done "},
      {"kind=restore\nstage=0123456789abcdef0123456789abcdef-and-more\n", "0123456789abcdef0123456789abcdef"},
      {"kind=restore\n", ""},
      {"kind=restore\nstage=\n", ""},
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(u.note);
    const RunNote read = ParseNote(u.note);
    EXPECT_EQ(read.stage, RunStage::kUnknown);
    EXPECT_EQ(read.unknownStage, u.says);
    EXPECT_EQ(ravlin::repair::UnfinishedRunText("/r", "R", read, true, false, false),
              std::string("the restore run R did not finish (its note says \"") + u.says + "\")");
    EXPECT_EQ(EncodeNote(read), std::string("mendwell run note 2\nkind=restore\nstage=") + u.says + "\n");
  }
}

}  // namespace
}  // namespace mendwell::testing
