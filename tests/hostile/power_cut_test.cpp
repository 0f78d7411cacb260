// Power cuts: every file-system call of create, import and rebuild is
// recorded, and the folder is rebuilt as a power cut after each of them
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
  tambril::TableStructure s;
  tambril::RecordLayout layout;
  {
    const nex::Table table(t.string());
    s = table.structure();
    layout = table.layout();
  }
  tambril::RecordSet records(layout.recordSize);
  for (int i = 0; i < 30; ++i) {
    std::uint8_t* r = records.appendZeroed();
    const std::string cells[] = {std::to_string(1000 + i), "New" + std::to_string(i), "Rome", "D" + std::to_string(i)};
    for (std::size_t f = 0; f < s.fields.size(); ++f) {
      ASSERT_FALSE(tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f]));
      tambril::SetFieldPresent(r, f, true);
    }
  }
  AtEveryCut(work, [&] { nex::AppendRecords(t.string(), std::move(records)); }, [&](const fs::path& into, bool finished) {
    if (finished) ExpectOneOf(into / "t.db", {ReadFile(t)});
    else ExpectOneOf(into / "t.db", {before, ReadFile(t)});
  });
}

TEST_F(PowerCut, RebuildKeepsTheTableTheEvidenceAndEarlierRuns) {
  const fs::path work = FreshDir("work");
  const fs::path t = work / "t.db";
  MakeTable(t, 60);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t, d), 0);
  ASSERT_EQ(Rebuild(t, d), 0);  // an earlier run, whose folder must survive
  damage::InvalidFieldValue(t.string());
  damage::FlipByte(t.string(), damage::BlockRole::kIndexLeaf);
  const Bytes damaged = ReadFile(t);
  const fs::path repair = ravlin::RepairFolderOf(t.string());
  const Tree earlier = Files(work);
  AtEveryCut(work, [&] { ASSERT_EQ(Rebuild(t, d), 0); }, [&](const fs::path& into, bool finished) {
    const Bytes rebuilt = ReadFile(t);
    if (finished) ExpectOneOf(into / "t.db", {rebuilt});
    else ExpectOneOf(into / "t.db", {damaged, rebuilt});
    const bool replaced = fs::exists(into / "t.db") && ReadFile(into / "t.db") == rebuilt;
    const Tree now = Files(into);
    // Every file of the earlier run is still there, unchanged.
    for (const auto& [name, bytes] : earlier) {
      if (name == "t.db" || Temporary(name) || name.find("VERIFY") != std::string::npos) continue;
      auto it = now.find(name);
      ASSERT_TRUE(it != now.end()) << name << " of the earlier run is gone";
      EXPECT_TRUE(it->second == bytes) << name << " of the earlier run changed";
    }
    // The new run: once the table is the rebuilt one, its backup holds the
    // table as it was and its side tables and report are whole; a run noted
    // done has replaced the table.
    const Tree final = Files(work);
    for (const auto& [name, bytes] : final) {
      if (earlier.count(name) || name == "t.db" || Temporary(name)) continue;
      auto it = now.find(name);
      if (fs::path(name).filename() == ".run") {
        if (it != now.end() && it->second == bytes) {
          EXPECT_TRUE(replaced) << "the run is noted done, but the table is not the rebuilt one";
        }
        continue;
      }
      if (!replaced) continue;
      ASSERT_TRUE(it != now.end()) << "the table was replaced, but " << name << " is missing";
      EXPECT_TRUE(it->second == bytes) << "the table was replaced, but " << name << " is not whole";
      if (fs::path(name).filename() == "Backup.Db") {
        EXPECT_TRUE(it->second == damaged) << "the backup " << name << " is not the old table";
      }
    }
  });
}

}  // namespace
}  // namespace mendwell::testing
