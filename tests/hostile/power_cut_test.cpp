// Power cuts: every file-system call of create, import, rebuild and restore
// is recorded, and the folder is rebuilt as a power cut after each of them
// would leave it (writes after the last sync dropped, kept, or kept in part
// and out of order). Whatever the cut, the table path holds the old table or
// the complete new one, an earlier run folder is untouched, and a run whose
// note says it finished has all its files whole.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "nex/table.h"
#include "ravlin/repair_api.h"
#include "tambril/output_files.h"
#include "tests/hostile/library_fixture.h"
#include "tests/support/damage.h"
#include "tests/support/io_faults.h"

namespace mendwell::testing {
namespace {

using Tree = std::map<std::string, Bytes>;
using Unsynced = Recorder::Unsynced;

// Files (not folders) under `dir`, by relative path.
Tree Files(const fs::path& dir) {
  Tree out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  return out;
}

bool Temporary(const std::string& name) { return name.size() > 6 && name.compare(name.size() - 6, 6, ".rvtmp") == 0; }

class PowerCut : public LibraryFixture {
 protected:
  // Runs `operation` on the folder `work` under a recorder, then checks the
  // folder as every cut of it would leave it with `check(replayed folder)`.
  template <class Operation, class Check>
  void AtEveryCut(const fs::path& work, Operation operation, Check check) {
    std::size_t calls = 0;
    {
      Recorder recorder(work.string());
      operation();
      recorder.stop();
      calls = recorder.size();
      ASSERT_GT(calls, 3u);
      for (std::size_t cut = 0; cut <= calls; ++cut)
        for (Unsynced kind : {Unsynced::kDropped, Unsynced::kKept, Unsynced::kReordered}) {
          SCOPED_TRACE("power cut after call " + std::to_string(cut) + " of " + std::to_string(calls) +
                       (cut ? " (" + recorder.describe(cut - 1) + ")" : std::string()) + ", unsynced writes " +
                       (kind == Unsynced::kDropped ? "dropped" : kind == Unsynced::kKept ? "kept" : "reordered"));
          const fs::path into = FreshDir("replay");
          recorder.replay(cut, kind, into.string());
          check(into, cut == calls);
          if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
        }
    }
  }

  // The table at `p` is exactly one of `allowed` (nullopt: absent).
  static void ExpectOneOf(const fs::path& p, const std::vector<std::optional<Bytes>>& allowed) {
    const std::optional<Bytes> now = fs::exists(p) ? std::optional<Bytes>(ReadFile(p)) : std::nullopt;
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), now) != allowed.end())
        << p << (now ? " holds " + std::to_string(now->size()) + " bytes that are neither the old nor the new table"
                     : std::string(" is missing"));
  }

  // A table of 60 rows at `t`, rebuilt once as the desktop program rebuilds
  // (`d` keeps the descriptor for another rebuild), so its repair folder
  // holds a run whose backup is the table as it was (`kept`).
  void RebuiltOnce(const fs::path& t, FilledDescriptor& d, Bytes* kept = nullptr) {
    MakeTable(t, 60);
    if (kept) *kept = ReadFile(t);
    ASSERT_EQ(Describe(t, d), 0);
    ASSERT_EQ(Rebuild(t, d), 0);
  }

  // `count` new rows for the table at `t` (keys from 1000 on), as an import
  // appends them.
  static void NewRows(const fs::path& t, int count, tambril::RecordSet& out) {
    tambril::TableStructure s;
    tambril::RecordLayout layout;
    {
      const nex::Table table(t.string());
      s = table.structure();
      layout = table.layout();
    }
    out = tambril::RecordSet(layout.recordSize);
    for (int i = 0; i < count; ++i) {
      std::uint8_t* r = out.appendZeroed();
      const std::string cells[] = {std::to_string(1000 + i), "New" + std::to_string(i), "Rome", "D" + std::to_string(i)};
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        ASSERT_FALSE(tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f]));
        tambril::SetFieldPresent(r, f, true);
      }
    }
  }

  // A cut `into` of an operation that replaces the table "t.db" (`before`)
  // with `after` and keeps the table it replaces as the backup of a run of
  // its own (a rebuild, a restore); `earlier` is the folder before it,
  // `final` after it. The table is one of the two, and `after` once the
  // operation returned; every file of an earlier run is there unchanged;
  // once the table is `after`, the new run's files are all there whole and
  // its backup is `before`; a run noted done has replaced the table.
  static void ExpectTableAndRuns(const fs::path& into, bool finished, const Tree& earlier, const Tree& final,
                                 const Bytes& before, const Bytes& after) {
    if (finished) ExpectOneOf(into / "t.db", {after});
    else ExpectOneOf(into / "t.db", {before, after});
    const bool replaced = fs::exists(into / "t.db") && ReadFile(into / "t.db") == after;
    const Tree now = Files(into);
    for (const auto& [name, bytes] : earlier) {
      if (name == "t.db" || Temporary(name) || name.find("VERIFY") != std::string::npos) continue;
      auto it = now.find(name);
      ASSERT_TRUE(it != now.end()) << name << " of an earlier run is gone";
      EXPECT_TRUE(it->second == bytes) << name << " of an earlier run changed";
    }
    for (const auto& [name, bytes] : final) {
      if (earlier.count(name) || name == "t.db" || Temporary(name)) continue;
      auto it = now.find(name);
      if (fs::path(name).filename() == ".run") {
        if (it != now.end() && it->second == bytes) {
          EXPECT_TRUE(replaced) << "the run is noted done, but the table is not the new one";
        }
        continue;
      }
      if (!replaced) continue;
      ASSERT_TRUE(it != now.end()) << "the table was replaced, but " << name << " is missing";
      EXPECT_TRUE(it->second == bytes) << "the table was replaced, but " << name << " is not whole";
      if (fs::path(name).filename() == "Backup.Db") {
        EXPECT_TRUE(it->second == before) << "the backup " << name << " is not the old table";
      }
    }
  }
};

TEST_F(PowerCut, CreateLeavesNoTableOrTheWholeNewOne) {
  const fs::path work = FreshDir("work");
  const fs::path t = work / "t.db";
  tambril::cli::StructureSpec spec;
  spec.fields = {"Id:long:key", "Name:alpha(20)"};
  spec.indexes = {"ByName=Name"};
  const tambril::TableStructure s = tambril::cli::ParseStructure(spec);
  AtEveryCut(work, [&] { nex::CreateTable(t.string(), s); }, [&](const fs::path& into, bool finished) {
    // Once the call returned, everything it did is on disk.
    if (finished) ExpectOneOf(into / "t.db", {ReadFile(t)});
    else ExpectOneOf(into / "t.db", {std::nullopt, ReadFile(t)});
  });
}

TEST_F(PowerCut, ImportLeavesTheOldOrTheNewTable) {
  const fs::path work = FreshDir("work");
  const fs::path t = work / "t.db";
  MakeTable(t, 40);
  const Bytes before = ReadFile(t);
  tambril::RecordSet records;
  ASSERT_NO_FATAL_FAILURE(NewRows(t, 30, records));
  AtEveryCut(work, [&] { nex::AppendRecords(t.string(), std::move(records)); }, [&](const fs::path& into, bool finished) {
    if (finished) ExpectOneOf(into / "t.db", {ReadFile(t)});
    else ExpectOneOf(into / "t.db", {before, ReadFile(t)});
  });
}

TEST_F(PowerCut, RebuildKeepsTheTableTheEvidenceAndEarlierRuns) {
  const fs::path work = FreshDir("work");
  const fs::path t = work / "t.db";
  FilledDescriptor d;
  ASSERT_NO_FATAL_FAILURE(RebuiltOnce(t, d));  // an earlier run, whose folder must survive
  damage::InvalidFieldValue(t.string());
  damage::FlipByte(t.string(), damage::BlockRole::kIndexLeaf);
  const Bytes damaged = ReadFile(t);
  const Tree earlier = Files(work);
  AtEveryCut(work, [&] { ASSERT_EQ(Rebuild(t, d), 0); }, [&](const fs::path& into, bool finished) {
    // The new run's backup holds the table as it was, and its side tables
    // and report are whole, once the table is the rebuilt one.
    ExpectTableAndRuns(into, finished, earlier, Files(work), damaged, ReadFile(t));
  });
}

// A restore puts an earlier run's backup back as a copy and keeps the table
// it replaces as the backup of a run of its own: at every cut the table is
// the one it replaced or the backup's bytes whole, the run restored from is
// untouched, and once the backup is back the table it replaced is kept
// whole, so the restore can be undone.
TEST_F(PowerCut, RestoreKeepsTheReplacedTableAndTheRunItRestores) {
  const fs::path work = FreshDir("work");
  const fs::path t = work / "t.db";
  FilledDescriptor d;
  Bytes kept;  // the backup the rebuild keeps, and the restore puts back
  ASSERT_NO_FATAL_FAILURE(RebuiltOnce(t, d, &kept));
  // The table changes after the run, so the restore replaces a table of
  // its own that no run holds.
  tambril::RecordSet records;
  ASSERT_NO_FATAL_FAILURE(NewRows(t, 30, records));
  nex::AppendRecords(t.string(), std::move(records));
  const Bytes changed = ReadFile(t);
  ASSERT_NE(changed, kept);
  const Tree earlier = Files(work);
  ravlin::RestoreReport report;
  AtEveryCut(work, [&] { ASSERT_EQ(ravlin::RestoreRun(t.string(), "", &report), nex::kOk); },
             [&](const fs::path& into, bool finished) {
               ExpectTableAndRuns(into, finished, earlier, Files(work), changed, kept);
             });
  EXPECT_FALSE(report.backup.empty()) << "the restore kept no backup of the table it replaced";
}

// The folder calls a run makes beside a table: folders made on the way to
// one, each made to last by syncing the folder it stands in, and an empty
// one removed with its parent synced. Once the calls returned, the folders
// made are there and the one removed is gone, whatever was not synced.
TEST_F(PowerCut, FoldersMadeAndRemovedStayMadeAndRemoved) {
  const fs::path work = FreshDir("work");
  AtEveryCut(work,
             [&] {
               ASSERT_TRUE(tambril::MakeDirectories((work / "a" / "b" / "c").string(), 0700));
               for (const fs::path& made : {work, work / "a", work / "a" / "b"}) tambril::Directory(made.string()).sync();
               tambril::Directory b((work / "a" / "b").string());
               ASSERT_TRUE(tambril::RemoveDirectory(b, "c", tambril::SyncParent::kYes));
             },
             [&](const fs::path& into, bool finished) {
               if (!finished) return;
               EXPECT_TRUE(fs::is_directory(into / "a" / "b")) << "a folder made and synced is lost";
               EXPECT_FALSE(fs::exists(into / "a" / "b" / "c")) << "a folder removed and synced is back";
             });
}

}  // namespace
}  // namespace mendwell::testing
