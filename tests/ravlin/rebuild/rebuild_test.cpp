/*
 * Checks the table rebuild end to end on tables made by RebuildFixture: healthy tables, each kind
 * of planted damage, random damage, manual restructures, side-table naming, the repair folder and
 * the command-line front end. Most tests run a table through Rebuild or RebuildViaLibrary and
 * compare the result against the bytes, records and CSV exports taken before. They also inspect
 * the run's backup, key-violation and problem tables through RunFile. Several tests check the same
 * bookkeeping: kept plus key violations plus problems equals salvaged, each side table holds
 * exactly its count, and no ".rvtmp" file is left. The healthy and damage loops clear dir_ after
 * each case, so every case starts in an empty directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>

#include "cli/command_error.h"
#include "cli/rebuild_command.h"
#include "tambril/writer.h"
#include "tests/ravlin/rebuild/rebuild_fixture.h"
#include "tests/support/damage.h"

namespace mendwell::testing {
namespace {

namespace damage = ::mendwell::testing::damage;
using Role = damage::BlockRole;

// Exports the table to a CSV file with no progress bar and returns the file's text, so two exports
// can be compared as whole strings to show a table's visible content did not change.
std::string ExportText(const std::string& table, const std::string& csv) {
  tambril::cli::ExportCsv(table, csv, tambril::cli::ProgressBar::Display::never);
  const Bytes b = ReadFile(csv);
  return std::string(b.begin(), b.end());
}

// True when any name ends in ".rvtmp" with at least one character before it; a name that is
// exactly ".rvtmp" does not count, while "x.rvtmp" does.
bool HasTemporaryFiles(const std::set<std::string>& names) {
  for (const auto& n : names)
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".rvtmp") == 0) return true;
  return false;
}

// Three healthy tables, one with no rows, must come through a rebuild with identical content,
// record count and next autoincrement value, and with empty side tables.
TEST_F(RebuildFixture, HealthyTablesComeBackUnchanged) {
  struct Case {
    const char* name;
    int rows;
    std::uint32_t blockSize;
  } cases[] = {{"small blocks", 700, 1024}, {"large blocks", 300, 32768}, {"empty", 0, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = MakeTable("t.db", c.rows, c.blockSize);
    const Bytes before = ReadFile(t);
    const std::string exportBefore = ExportText(t, path("before.csv"));
    // Read before the rebuild, since the rebuild replaces the file and this value must carry over
    // unchanged.
    const std::uint32_t autoInc = nex::Table(t).nextAutoInc();
    ASSERT_EQ(RebuildViaLibrary(t), 0) << nex::ErrorMessage(nex::kInvalidParameter);
    EXPECT_EQ(ExportText(t, path("after.csv")), exportBefore);
    EXPECT_EQ(Count(t), static_cast<std::uint64_t>(c.rows));
    EXPECT_EQ(nex::Table(t).nextAutoInc(), autoInc);
    // The backup must hold the exact bytes of the table before the rebuild.
    EXPECT_EQ(ReadFile(RunFile("Backup.Db")), before);
    EXPECT_EQ(Count(RunFile("KEYVIOL.DB")), 0u);
    EXPECT_EQ(Count(RunFile("PROBLEM.DB")), 0u);
    // The streamed front() is evaluated only when the expectation fails, that is, only when there
    // is at least one row to show.
    EXPECT_TRUE(ErrorRows().empty()) << ErrorRows().front();
    ExpectLookupsWork(t);
    // The streaming writer lays the file out exactly as the engine's writer.
    const nex::Table rebuilt(t);
    // The records are read back from the rebuilt table in its own order and given to the
    // standalone writer to build a reference file.
    tambril::RecordSet records(rebuilt.layout().recordSize);
    for (const Bytes& r : Records(t)) records.append(r.data());
    tambril::WriteOptions options;
    // The table id is copied from the original header bytes so the reference file can be
    // byte-identical to the rebuilt table.
    options.tableId = tambril::GetU64(before.data() + tambril::kBlockHeaderSize + 16);
    options.nextAutoInc = autoInc;
    tambril::WriteTable(path("reference.db"), rebuilt.structure(), records, options);
    EXPECT_EQ(ReadFile(t), ReadFile(path("reference.db")));
    EXPECT_FALSE(HasTemporaryFiles(Listing()));
    // Besides temporary files, no ".t.db.rebuild" entry may remain in the directory.
    EXPECT_EQ(Listing().count(".t.db.rebuild"), 0u);
    // Clearing the directory lets the next case reuse the name "t.db" and start with no side
    // tables.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

// Each kind of damage: the records outside the damaged blocks are all in the
// new table, nothing appears that was not there, every salvaged record is in
// exactly one place, the backup is the damaged file, and the new table works.
TEST_F(RebuildFixture, EveryKindOfDamageIsRebuiltWithoutLosingSoundRecords) {
  // One kind of damage and the outcome expected from it; of the three flags, only needsStructure
  // changes how the rebuild is called, and the others are compared against the report.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> harm;
    bool unreadable;    // blocks are reported as unreadable
    bool sideRecords;   // records go to the key-violation or problem table
    bool needsStructure;  // both headers gone: the structure comes from a sound copy
  } cases[] = {
      {"data byte", [](auto& p) { damage::FlipByte(p, Role::kData); }, true, true, false},
      {"leaf byte", [](auto& p) { damage::FlipByte(p, Role::kIndexLeaf); }, true, false, false},
      {"interior byte", [](auto& p) { damage::FlipByte(p, Role::kIndexInterior); }, true, false, false},
      {"header byte", [](auto& p) { damage::FlipByte(p, Role::kHeader); }, false, false, false},
      {"zeroed data block", [](auto& p) { damage::ZeroBlock(p, Role::kData); }, true, false, false},
      {"zeroed leaf", [](auto& p) { damage::ZeroBlock(p, Role::kIndexLeaf); }, true, false, false},
      {"block copied over another", [](auto& p) { damage::CopyBlockOver(p); }, true, false, false},
      {"truncated in the indexes", [](auto& p) { damage::Truncate(p, 0.6); }, true, false, false},
      // Every whole record in the cut block passes its own check.
      {"truncated in the data", [](auto& p) { damage::Truncate(p, 0.3); }, true, false, false},
      {"invalid value", [](auto& p) { damage::InvalidFieldValue(p); }, false, true, false},
      {"duplicate unique key", [](auto& p) { damage::DuplicateUniqueKey(p); }, false, true, false},
      {"index entry removed", [](auto& p) { damage::RemoveIndexEntry(p); }, false, false, false},
      {"both headers", [](auto& p) { damage::DestroyHeaders(p); }, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = MakeTable("t.db", 600);
    const std::string sound = path("sound.db");
    // The copy is taken before the damage so it can supply the structure when both headers are
    // destroyed.
    std::filesystem::copy_file(t, sound);
    const Bytes original = ReadFile(t);
    std::set<Bytes> originalRecords;
    for (const Bytes& r : Records(t)) originalRecords.insert(r);
    c.harm(t);
    const Bytes damaged = ReadFile(t);

    ravlin::RebuildReport report;
    // The sound copy is passed as the structure source only for cases that need it; the others
    // rebuild from the damaged file's own headers.
    ASSERT_EQ(Rebuild(t, report, c.needsStructure ? sound : ""), nex::kOk) << nex::ErrorMessage(nex::kIoError);
    EXPECT_EQ(ReadFile(RunFile("Backup.Db")), damaged);
    // Every salvaged record lands in exactly one of the three tables.
    EXPECT_EQ(report.kept + report.keyViolations + report.problems, report.salvaged);
    EXPECT_EQ(Count(t), report.kept);
    EXPECT_EQ(Count(RunFile("KEYVIOL.DB")), report.keyViolations);
    EXPECT_EQ(Count(RunFile("PROBLEM.DB")), report.problems);
    EXPECT_EQ(report.unreadableBlocks > 0, c.unreadable) << report.unreadableBlocks;
    EXPECT_EQ(report.keyViolations + report.problems > 0, c.sideRecords);
    // Every case is damage a verify finds, so every rebuild reports a repair.
    EXPECT_FALSE(ErrorRows().empty());

    const std::vector<Bytes> rebuilt = Records(t);
    const std::set<Bytes> rebuiltSet(rebuilt.begin(), rebuilt.end());
    // No record may appear after the rebuild that was not in the table before the damage.
    for (const Bytes& r : rebuilt) EXPECT_TRUE(originalRecords.count(r)) << "a record that was not in the table";
    // Block numbers from RecordsByBlock become byte offsets with this size; block 3, for instance,
    // covers bytes 3072 to 4095.
    const std::size_t bs = 1024;
    for (const auto& [block, records] : RecordsByBlock(original)) {
      const std::size_t at = static_cast<std::size_t>(block) * bs;
      // A block counts as harmed when the damaged file ends before the block does, as after
      // truncation, or when any of its bytes differ from the original.
      const bool harmed = damaged.size() < at + bs ||
                          !std::equal(original.begin() + static_cast<std::ptrdiff_t>(at),
                                      original.begin() + static_cast<std::ptrdiff_t>(at + bs),
                                      damaged.begin() + static_cast<std::ptrdiff_t>(at));
      if (harmed) continue;
      // Only records of blocks left intact byte for byte must survive; records of harmed blocks
      // may be lost.
      for (const Bytes& r : records) EXPECT_TRUE(rebuiltSet.count(r)) << "a record of sound block " << block << " is missing";
    }
    ExpectLookupsWork(t);
    // Even cases rebuilt from a sound copy's structure must end with all seven fields of the
    // original table.
    EXPECT_EQ(nex::Table(t).structure().fields.size(), 7u);
    EXPECT_FALSE(HasTemporaryFiles(Listing()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

// Random damage, anywhere: bytes changed (and, half the time, the changed
// blocks re-sealed so the damage gets past the checksums), blocks swapped,
// the file cut. The rebuild either refuses the file or rebuilds it; it never
// crashes, and what it writes is consistent.
TEST_F(RebuildFixture, RandomDamageNeverBreaksTheRebuild) {
  // Made once; each round starts from a copy of these bytes, and the file also serves as the
  // structure source for every rebuild.
  const std::string sound = MakeTable("sound.db", 300);
  const Bytes original = ReadFile(sound);
  std::set<Bytes> originalRecords;
  for (const Bytes& r : Records(sound)) originalRecords.insert(r);
  const std::size_t bs = 1024;
  // A fixed seed makes the forty rounds the same on every run, so a failing round can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes bytes = original;
    // Odd rounds reseal the touched blocks; even rounds leave the checksums to catch the changes.
    const bool reseal = round % 2 == 1;
    std::set<std::size_t> touched;
    // Between 1 and 12 random bytes get random values, and the block of each is noted for
    // resealing.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 12); i < n; ++i) {
      const std::size_t at = rng() % bytes.size();
      bytes[at] = static_cast<std::uint8_t>(rng());
      touched.insert(at / bs);
    }
    // Every fifth round, starting with round 0, swaps two whole blocks chosen among the file's
    // complete blocks.
    if (round % 5 == 0) {
      const std::size_t a = rng() % (bytes.size() / bs), b = rng() % (bytes.size() / bs);
      std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(a * bs),
                       bytes.begin() + static_cast<std::ptrdiff_t>((a + 1) * bs),
                       bytes.begin() + static_cast<std::ptrdiff_t>(b * bs));
    }
    // Resealing uses the block indexes recorded while bytes were changed.
    if (reseal)
      for (std::size_t block : touched) tambril::SealBlock(bytes.data() + block * bs, bs);
    // Rounds 3, 10, 17, 24, 31 and 38 cut the file to a random length shorter than it was.
    if (round % 7 == 3) bytes.resize(rng() % bytes.size());
    const std::string t = path("t.db");
    WriteFile(t, bytes);

    ravlin::RebuildReport report;
    const nex::Result r = Rebuild(t, report, sound);
    // A refusal is allowed only as "not a table" or "invalid parameter", and then the file must be
    // left exactly as written.
    if (r != nex::kOk) {
      EXPECT_TRUE(r == nex::kNotATable || r == nex::kInvalidParameter) << nex::ErrorMessage(r);
      EXPECT_EQ(ReadFile(t), bytes);
      continue;
    }
    EXPECT_EQ(ReadFile(RunFile("Backup.Db")), bytes);
    EXPECT_EQ(report.kept + report.keyViolations + report.problems, report.salvaged);
    EXPECT_EQ(Count(t), report.kept);
    EXPECT_EQ(Count(RunFile("KEYVIOL.DB")), report.keyViolations);
    EXPECT_EQ(Count(RunFile("PROBLEM.DB")), report.problems);
    // The error table must be readable whatever the damage was.
    EXPECT_NO_THROW(ErrorRows());
    ExpectLookupsWork(t);
    // Resealed damage can pass the checksums and yield altered records that still look valid, so
    // the subset check runs only on rounds that were not resealed.
    if (!reseal) {
      for (const Bytes& rec : Records(t)) EXPECT_TRUE(originalRecords.count(rec)) << "a record that was not in the table";
    }
  }
}

TEST_F(RebuildFixture, DamagedRecordsAreKeptForReviewWithTheirReason) {
  const std::string t = MakeTable("t.db", 200);
  damage::InvalidFieldValue(t);  // a 'Z' after the end of the first record's Name
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  // The problem table must hold exactly the one record with the invalid value.
  ASSERT_EQ(report.problems, 1u);
  const nex::Table problems(RunFile("PROBLEM.DB"));
  // The problem table adds a last field for the reason and has no key and no validity checks, so
  // any damaged record can be stored in it.
  ASSERT_EQ(problems.structure().fields.back().name, "Rebuild Reason");
  EXPECT_EQ(problems.structure().keyFields, 0);
  EXPECT_TRUE(problems.structure().checks.empty());
  problems.scan([&](const std::uint8_t* r) {
    EXPECT_EQ(nex::FieldText(problems.structure(), problems.layout(), r, 0), "1");  // the record's Id survives
    EXPECT_EQ(nex::FieldText(problems.structure(), problems.layout(), r, 2), "");   // the broken value is left out
    EXPECT_EQ(nex::FieldText(problems.structure(), problems.layout(), r, 3), "Oslo");
    // Field 7 is that added reason field, after the table's seven own fields, 0 to 6.
    const std::string reason = nex::FieldText(problems.structure(), problems.layout(), r, 7);
    EXPECT_NE(reason.find("\"Name\": bytes after the end of the text"), std::string::npos) << reason;
    EXPECT_NE(reason.find("4e616d6520300000"), std::string::npos) << reason;  // the bytes taken out, in hex
    return true;
  });
}

TEST_F(RebuildFixture, TheFirstRecordOfAKeyStaysAndTheOthersGoToKeyViolations) {
  const std::string t = MakeTable("t.db", 100);
  damage::DuplicateUniqueKey(t);  // record 2 gets record 1's Code
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  // One duplicate goes to key violations, which leaves 99 of the 100 records kept.
  EXPECT_EQ(report.keyViolations, 1u);
  EXPECT_EQ(report.kept, 99u);
  const nex::Table kv(RunFile("KEYVIOL.DB"));
  kv.scan([&](const std::uint8_t* r) {
    EXPECT_EQ(nex::FieldText(kv.structure(), kv.layout(), r, 0), "4");  // Id of the second record
    // The reason names the index whose key was already taken.
    EXPECT_NE(nex::FieldText(kv.structure(), kv.layout(), r, 7).find("ByCode"), std::string::npos);
    return true;
  });
  // The record that held the key first can still be found by its key.
  EXPECT_TRUE(nex::Table(t).lookup({"1"}).has_value());
}

// A manual rebuild: the descriptor's structure differs from the file's. Two
// new unique indexes: B loses to A in U1; C would lose to B in U2, but B is
// not kept, so C stays.
TEST_F(RebuildFixture, ManualRebuildConvertsRecordsAndKeepsTheFirstOfEachUniqueKey) {
  tambril::cli::StructureSpec oldForm;
  oldForm.fields = {"Id:long:key", "U1:alpha(4)", "U2:alpha(4)", "Note:alpha(10)", "Qty:short"};
  // Four rows in the old form; row 4's note has 10 characters, which fits alpha(10) but not the
  // new alpha(6).
  const std::string t = Make("t.db", oldForm,
                             {{"1", "x", "p", "first", "5"},
                              {"2", "x", "q", "second", "3"},
                              {"3", "y", "q", "third", "7"},
                              {"4", "z", "r", "a long one", "9"}});
  tambril::cli::StructureSpec newForm;
  // The new form narrows Note, widens Qty to long with a minimum of 0, adds a date field and two
  // unique indexes; a table with no rows is made only to carry this structure.
  newForm.fields = {"Id:long:key", "U1:alpha(4)", "U2:alpha(4)", "Note:alpha(6)", "Qty:long:min=0", "Extra:date"};
  newForm.indexes = {"ByU1=U1:unique", "ByU2=U2:unique"};
  const std::string shape = Make("shape.db", newForm, {});
  // Read before the rebuild so the increment can be checked afterward.
  const std::uint16_t version = nex::Table(t).structure().restructureVersion;

  ravlin::RebuildReport report;
  // Passing the shape table as the structure source makes this a restructuring rebuild.
  ASSERT_EQ(Rebuild(t, report, shape), nex::kOk) << nex::ErrorMessage(nex::kInvalidParameter);
  EXPECT_EQ(report.salvaged, 4u);
  // In record order: 1 takes x and p; 2 collides on x; 3 takes y and q, since 2's q was never
  // kept; 4 fails on its note.
  EXPECT_EQ(report.kept, 2u);           // 1 and 3
  EXPECT_EQ(report.keyViolations, 1u);  // 2: U1 is taken by 1
  EXPECT_EQ(report.problems, 1u);       // 4: "a long one" does not fit alpha(6)
  const nex::Table rebuilt(t);
  // A restructure raises the structure's version by exactly one.
  EXPECT_EQ(rebuilt.structure().restructureVersion, version + 1);
  EXPECT_EQ(rebuilt.structure().fields.size(), 6u);
  EXPECT_TRUE(rebuilt.lookup({"1"}).has_value());
  EXPECT_TRUE(rebuilt.lookup({"3"}).has_value());
  EXPECT_FALSE(rebuilt.lookup({"2"}).has_value());
  const auto three = rebuilt.lookup({"3"});
  // Record 3's Qty, now a long field, still reads 7 after conversion.
  EXPECT_EQ(nex::FieldText(rebuilt.structure(), rebuilt.layout(), three->data(), 4), "7");
  ExpectLookupsWork(t);
}

TEST_F(RebuildFixture, RecordsFailingANewValidityCheckGoToTheProblemTable) {
  tambril::cli::StructureSpec form;
  form.fields = {"Id:long:key", "Qty:short"};
  // Record 2 has a negative Qty and record 3 has none; both were valid under the old form.
  const std::string t = Make("t.db", form, {{"1", "5"}, {"2", "-3"}, {"3", ""}});
  // The same spec is reused with Qty now required and at least 0, so only record 1 passes.
  form.fields = {"Id:long:key", "Qty:short:required:min=0"};
  const std::string shape = Make("shape.db", form, {});
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report, shape), nex::kOk);
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(report.problems, 2u);
  EXPECT_TRUE(nex::Table(t).lookup({"1"}).has_value());
}

TEST_F(RebuildFixture, NextAutoIncrementIsAboveEverySalvagedValue) {
  const std::string t = MakeTable("t.db", 50);
  std::uint32_t highest = 0, nextBefore = 0;
  {
    const nex::Table before(t);
    before.scan([&](const std::uint8_t* r) {
      // Field 1 is read as an unsigned 32-bit value; the highest value over all records is the
      // bound the next value must exceed.
      highest = std::max(highest, tambril::GetU32(r + before.layout().offsets[1]));
      return true;
    });
    nextBefore = before.nextAutoInc();
  }
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_GT(nex::Table(t).nextAutoInc(), highest);
  // The rebuild must also keep the stored next value exactly, not merely keep it above the
  // highest.
  EXPECT_EQ(nex::Table(t).nextAutoInc(), nextBefore);
  // Without an autoincrement field the value is 1.
  tambril::cli::StructureSpec form;
  form.fields = {"Id:long:key"};
  const std::string plain = Make("plain.db", form, {{"4"}});
  // The report object is reused; only the return code and the new table are checked.
  ASSERT_EQ(Rebuild(plain, report), nex::kOk);
  EXPECT_EQ(nex::Table(plain).nextAutoInc(), 1u);
}

TEST_F(RebuildFixture, ASmallMemoryBudgetSpillsToScratchFilesAndGivesTheSameTable) {
  // 20000 rows in 4096-byte blocks, so a 1 MiB budget (1 << 20 bytes) is expected to spill.
  const std::string t = MakeTable("t.db", 20000, 4096);
  const std::string exportBefore = ExportText(t, path("before.csv"));
  // An identical copy is rebuilt with default settings as the reference.
  std::filesystem::copy_file(t, path("copy.db"));
  ravlin::RebuildReport report;
  ravlin::RebuildSettings small;
  small.memoryBudget = 1 << 20;
  // Steps that change the file system are counted, scratch files included.
  SetFault(0);
  ASSERT_EQ(Rebuild(t, report, "", small), nex::kOk);
  // The step count of the small-budget run is read right after it, before the default run.
  const std::uint64_t stepsSmall = StepsTaken();
  SetFault(0);
  ASSERT_EQ(Rebuild(path("copy.db"), report), nex::kOk);
  // Spilling adds scratch-file steps, so the small-budget run must take more steps.
  EXPECT_GT(stepsSmall, StepsTaken()) << "the small budget should have spilled";
  EXPECT_EQ(ExportText(t, path("after.csv")), exportBefore);
  // Both runs must give byte-identical files, so spilling leaves the result unchanged.
  EXPECT_EQ(ReadFile(t), ReadFile(path("copy.db")));
  EXPECT_FALSE(HasTemporaryFiles(Listing()));
}

TEST_F(RebuildFixture, ATableWithoutAKeyKeepsItsOrder) {
  tambril::cli::StructureSpec form;
  form.fields = {"Word:alpha(10)", "N:long"};
  form.indexes = {"ByN=N"};
  // The table has no key and holds a duplicate ("apple", "1") row; the export comparison shows
  // both copies are kept and the rows stay in their original order.
  const std::string t = Make("t.db", form, {{"pear", "3"}, {"apple", "1"}, {"fig", "2"}, {"apple", "1"}});
  const std::string before = ExportText(t, path("before.csv"));
  ASSERT_EQ(RebuildViaLibrary(t), 0);
  EXPECT_EQ(ExportText(t, path("after.csv")), before);
  ExpectLookupsWork(t);
}

TEST_F(RebuildFixture, ProgressReportsEachPhaseUpToOneHundred) {
  const std::string t = MakeTable("t.db", 2000);
  std::vector<std::pair<int, int>> seen;
  ravlin::RebuildSettings settings;
  // The callback records each report as a phase and a percent; the text argument is ignored.
  settings.progress = [&](std::uint8_t phase, std::uint16_t percent, std::string_view) {
    seen.emplace_back(phase, percent);
  };
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report, "", settings), nex::kOk);
  std::map<int, std::vector<int>> byPhase;
  for (const auto& [phase, percent] : seen) byPhase[phase].push_back(percent);
  // Exactly four phases report, numbered 0, 1, 2 and 8.
  EXPECT_EQ(byPhase.size(), 4u);
  for (int phase : {0, 1, 2, 8}) {
    SCOPED_TRACE(phase);
    const auto& p = byPhase[phase];
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), 100);
    // Within each phase, percentages must strictly rise and the last must be 100.
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]);
  }
  // Phases run in order and each once.
  std::vector<int> order;
  // Consecutive reports of the same phase are collapsed, so a phase that came back after another
  // would appear twice in the order.
  for (const auto& [phase, percent] : seen)
    if (order.empty() || order.back() != phase) order.push_back(phase);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 8}));
}

TEST_F(RebuildFixture, SideTableNameCollisionsAreRefusedWithNothingWritten) {
  const std::string t = MakeTable("t.db", 20);
  const Bytes before = ReadFile(t);
  // A refused rebuild must leave this listing unchanged, with no folder or file added.
  const auto listing = Listing();
  struct Case {
    const char* backup;
    const char* keyViolations;
    const char* problems;
  } cases[] = {
      {"Backup.Db", "Backup.Db", "PROBLEM.DB"},    // two side tables share a name
      {"Backup.Db", "keyviol.db", "KEYVIOL.DB"},   // ... in another letter case
      {"Backup.Db", "KEYVIOL.DB", "../PROBLEM.DB"},  // not a plain name
      {"Backup.Db", "KEYVIOL.DB", "Rebuild.DB"},   // the error table's name
      {"Backup.Db", ".run", "PROBLEM.DB"},         // the run's own note
      {"Backup.Db", "KEYVIOL.DB", "x.rvtmp"},      // a temporary file's name
      {"", "KEYVIOL.DB", "PROBLEM.DB"},
  };
  // The last case leaves the backup name empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.backup) + " " + c.keyViolations + " " + c.problems);
    // RebuildViaLibrary takes the key-violation table, the problem table, then the backup; each
    // case must be refused before anything is written.
    EXPECT_EQ(RebuildViaLibrary(t, c.keyViolations, c.problems, c.backup), nex::kInvalidParameter);
    EXPECT_EQ(ReadFile(t), before);
    EXPECT_EQ(Listing(), listing);
  }
}

// Something that is not a folder at the repair folder's name (a symlink to
// another folder, a file) is never followed or replaced: verify and rebuild
// fail and write nothing.
TEST_F(RebuildFixture, WhatStandsAtTheRepairFoldersNameIsNeitherFollowedNorReplaced) {
  const std::string t = MakeTable("t.db", 20);
  const Bytes before = ReadFile(t);
  std::filesystem::create_directories(path("elsewhere"));
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "symlink" : "file");
    // Clears what the previous pass put at the repair folder's name; removing a symlink removes
    // the link, not the folder it points to.
    std::filesystem::remove(path("t.db.repair"));
    if (link) std::filesystem::create_directory_symlink(path("elsewhere"), path("t.db.repair"));
    else WriteFile(path("t.db.repair"), {'k', 'e', 'e', 'p'});
    // A sentinel: the failing verify call must not write its level output.
    std::int32_t level = 77;
    // Verify refuses with "invalid parameter" while rebuild fails with an I/O error; both messages
    // must mention the repair folder.
    EXPECT_EQ(RvVerifyTable(session_, t.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level), nex::kInvalidParameter);
    EXPECT_NE(nex::ErrorMessage(nex::kInvalidParameter).find("repair folder"), std::string::npos);
    EXPECT_EQ(level, 77);
    EXPECT_EQ(RebuildViaLibrary(t), nex::kIoError);
    EXPECT_NE(nex::ErrorMessage(nex::kIoError).find("repair folder"), std::string::npos);
    EXPECT_EQ(ReadFile(t), before);
    // Nothing may have been written through the symlink into its target.
    EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
  }
}

TEST_F(RebuildFixture, AFileThatIsNoTableIsRefusedAndLeftAlone) {
  const std::string t = MakeTable("t.db", 20);
  const std::string sound = path("sound.db");
  std::filesystem::copy_file(t, sound);
  // Damaged so that it is no longer recognised as a table; the sound copy lets the second attempt
  // try with a structure source as well.
  damage::NotATable(t);
  const Bytes before = ReadFile(t);
  const auto listing = Listing();
  EXPECT_EQ(RebuildViaLibrary(t), nex::kNotATable);
  ravlin::RebuildReport report;
  EXPECT_EQ(Rebuild(t, report, sound), nex::kNotATable);
  // The error message must name the file.
  EXPECT_NE(nex::ErrorMessage(nex::kNotATable).find("t.db"), std::string::npos);
  EXPECT_EQ(ReadFile(t), before);
  EXPECT_EQ(Listing(), listing);
}

TEST_F(RebuildFixture, WithoutHeadersAStructureThatDoesNotFitIsRefused) {
  const std::string t = MakeTable("t.db", 300);
  tambril::cli::StructureSpec other;
  other.fields = {"A:long:key", "B:alpha(50)"};
  other.blockSize = 1024;
  // A structure with other fields and 1024-byte blocks, which the headerless file's data does not
  // match.
  const std::string shape = Make("shape.db", other, {});
  damage::DestroyHeaders(t);
  const Bytes before = ReadFile(t);
  ravlin::RebuildReport report;
  EXPECT_EQ(Rebuild(t, report, shape), nex::kInvalidParameter);
  EXPECT_NE(nex::ErrorMessage(nex::kInvalidParameter).find("do not fit"), std::string::npos);
  EXPECT_EQ(ReadFile(t), before);
  // The refusal comes before any repair folder is created.
  EXPECT_FALSE(std::filesystem::exists(path("t.db.repair")));
}

TEST_F(RebuildFixture, TheCommandReportsWhatWentWhere) {
  const std::string t = MakeTable("t.db", 100);
  tambril::cli::RebuildOptions options;
  options.table = t;
  // JSON output lets the counts be found as text in the captured stdout.
  options.json = true;
  ::testing::internal::CaptureStdout();
  // A healthy table exits with 0 and reports all 100 records kept.
  EXPECT_EQ(tambril::cli::RunRebuild(options), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"kept\": 100"), std::string::npos) << out;

  damage::InvalidFieldValue(t);
  ::testing::internal::CaptureStdout();
  // After one invalid value the command exits with 1 and reports a count of one.
  EXPECT_EQ(tambril::cli::RunRebuild(options), 1);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"count\": 1"), std::string::npos) << out;

  damage::DestroyHeaders(t);
  options.json = false;
  // With no headers and no structure the command throws CommandError with exit status 2 and a
  // message naming --structure, instead of returning.
  try {
    tambril::cli::RunRebuild(options);
    ADD_FAILURE() << "a table without headers and without --structure was rebuilt";
  } catch (const tambril::cli::CommandError& e) {
    EXPECT_EQ(e.exitStatus(), 2);
    EXPECT_NE(std::string(e.what()).find("--structure"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace mendwell::testing
