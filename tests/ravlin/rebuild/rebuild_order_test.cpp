// The order in which a rebuild finds the records does not show in what it
// writes: records found out of key order, late in the file or early, with
// any memory budget, give the same table as the records found in order;
// among records that share a primary key the first found stays, wherever
// the others are; and a backup that changes while the rebuild reads it
// stops the rebuild before the table is replaced.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>

#include "rebuild_fixture.h"
#include "tambril/file_io.h"

namespace mendwell::testing {
namespace {

constexpr std::uint32_t kBlock = 1024;
constexpr std::size_t kNextAt = 20;  // the block header's link to the next block of its chain

// Names a killed or failed writer would leave behind.
bool HasTemporaryFiles(const std::set<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.size() > 6 && n.compare(n.size() - 6, 6, tambril::kTemporarySuffix) == 0;
  });
}

// The data blocks of a healthy table file in chain order, with the file's
// record geometry.
struct DataChain {
  std::vector<std::uint32_t> blocks;
  std::uint64_t tableId = 0;
  tambril::RecordLayout layout;
  std::size_t slotBytes = 0;
};

DataChain ChainOf(const Bytes& file) {
  DataChain c;
  auto found = tambril::FindHeader(file.data(), file.size(), nullptr);
  if (!found) return c;
  c.tableId = found->header.tableId;
  c.layout = tambril::LayoutOf(found->header.structure.fields);
  c.slotBytes = tambril::SlotBytes(c.layout.recordSize, found->header.tableLevel);
  for (const auto& [block, records] : RecordsByBlock(file)) c.blocks.push_back(block);
  return c;
}

// Links the data blocks in the order given (the last one ends the chain),
// each block re-sealed: every block stays sound, only the order in which a
// salvage meets them changes. Blocks left out are found by their number.
void Relink(Bytes& file, const std::vector<std::uint32_t>& order) {
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::uint8_t* b = file.data() + static_cast<std::size_t>(order[k]) * kBlock;
    tambril::PutU32(b + kNextAt, k + 1 < order.size() ? order[k + 1] : 0);
    tambril::SealBlock(b, kBlock);
  }
}

// Gives record `to` (its place: block, slot) the primary key of record
// `from`, with a record check and a block checksum that hold again.
void CopyKey(Bytes& file, const DataChain& c, std::pair<std::uint32_t, std::uint32_t> from,
             std::pair<std::uint32_t, std::uint32_t> to) {
  auto record = [&](std::pair<std::uint32_t, std::uint32_t> at) {
    return file.data() + static_cast<std::size_t>(at.first) * kBlock + tambril::kBlockHeaderSize +
           at.second * c.slotBytes + 1;
  };
  const std::size_t keyBytes = c.layout.offsets[1] - c.layout.offsets[0];
  std::memcpy(record(to) + c.layout.offsets[0], record(from) + c.layout.offsets[0], keyBytes);
  tambril::PutU32(record(to) + c.layout.recordSize,
                  tambril::RecordCheck(record(to), c.layout.recordSize, c.tableId, to.first, to.second));
  tambril::SealBlock(file.data() + static_cast<std::size_t>(to.first) * kBlock, kBlock);
}

class RebuildOrder : public RebuildFixture {
 protected:
  // A table with a key, an autoincrement and a non-unique index, and no
  // unique secondary index unless asked (so a key copied onto another record
  // breaks only the primary key).
  std::string MakePlain(const std::string& name, int rows, bool uniqueNames = false) {
    tambril::cli::StructureSpec form;
    form.fields = {"Id:long:key", "Seq:autoinc", "Name:alpha(20)", "City:alpha(12)"};
    form.indexes = {"ByCity=City"};
    if (uniqueNames) form.indexes.push_back("ByName=Name:unique");
    form.blockSize = kBlock;
    const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Graz", "Cork", "Bonn"};
    std::vector<std::vector<std::string>> cells;
    for (int i = 0; i < rows; ++i)
      cells.push_back({std::to_string(i * 2 + 5), "", "Name " + std::to_string(i), cities[i * 7 % 13 % 7]});
    return Make(name, form, cells);
  }
};

// 64,000 records in about 3,050 blocks: with the smallest budget the
// rebuild cannot keep track of them all by their place and must also spill
// them to scratch files.
TEST_F(RebuildOrder, RecordsFoundOutOfKeyOrderGiveTheSameTableAsRecordsFoundInOrder) {
  constexpr int kRows = 64000;
  const std::string t = MakePlain("t.db", kRows);
  const Bytes original = ReadFile(t);
  const DataChain chain = ChainOf(original);
  ASSERT_GT(chain.blocks.size(), 3000u);
  WriteFile(path("reference.db"), original);
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(path("reference.db"), report), nex::kOk);
  const Bytes expected = ReadFile(path("reference.db"));

  struct Case {
    const char* name;
    std::function<std::vector<std::uint32_t>(std::vector<std::uint32_t>)> order;
  } cases[] = {
      {"in order", [](std::vector<std::uint32_t> b) { return b; }},
      {"reversed", [](std::vector<std::uint32_t> b) { return std::vector<std::uint32_t>(b.rbegin(), b.rend()); }},
      {"second block last",
       [](std::vector<std::uint32_t> b) {
         std::rotate(b.begin() + 1, b.begin() + 2, b.end());
         return b;
       }},
      {"chain cut after ten blocks, the rest found by number",
       [](std::vector<std::uint32_t> b) { return std::vector<std::uint32_t>(b.begin(), b.begin() + 10); }},
      {"last two blocks first",
       [](std::vector<std::uint32_t> b) {
         std::rotate(b.begin(), b.end() - 2, b.end());
         return b;
       }},
  };
  for (const Case& c : cases) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + (budget ? ", smallest budget" : ", default budget"));
      Bytes file = original;
      Relink(file, c.order(chain.blocks));
      WriteFile(t, file);
      ravlin::RebuildSettings settings;
      if (budget) settings.memoryBudget = budget;
      ASSERT_EQ(Rebuild(t, report, "", settings), nex::kOk) << nex::ErrorMessage(nex::kIoError);
      EXPECT_EQ(report.kept, static_cast<std::uint64_t>(kRows));
      EXPECT_EQ(report.keyViolations + report.problems, 0u);
      EXPECT_TRUE(ReadFile(t) == expected) << "the rebuilt table differs from the one rebuilt from records in order";
      EXPECT_EQ(ReadFile(RunFile("Backup.Db")), file);
      EXPECT_FALSE(HasTemporaryFiles(Listing()));
    }
  }
}

// Of the records that share a primary key, the one the salvage meets first
// stays in the table and the other goes to the key-violation table, whether
// the two meet in a row, far apart, or the second one comes before every
// other record in key order.
TEST_F(RebuildOrder, TheFirstRecordFoundWithAKeyStaysWhereverTheOtherIs) {
  constexpr int kRows = 3000;
  const std::string t = MakePlain("t.db", kRows);
  const Bytes original = ReadFile(t);
  const DataChain chain = ChainOf(original);
  const std::uint32_t first = chain.blocks.front(), second = chain.blocks[1], last = chain.blocks.back();
  struct Case {
    const char* name;
    std::pair<std::uint32_t, std::uint32_t> from, to;  // (block, slot): `to` gets `from`'s key
    bool toStays;  // the salvage meets `to` first
  } cases[] = {
      {"next record", {first, 0}, {first, 1}, false},
      {"next block", {first, 3}, {second, 0}, false},
      {"far behind", {first, 0}, {last, 0}, false},
      {"far ahead", {last, 0}, {first, 2}, true},
  };
  for (const Case& c : cases) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + (budget ? ", smallest budget" : ", default budget"));
      Bytes file = original;
      auto nameAt = [&](std::pair<std::uint32_t, std::uint32_t> at) {
        const std::uint8_t* r = file.data() + static_cast<std::size_t>(at.first) * kBlock +
                                tambril::kBlockHeaderSize + at.second * chain.slotBytes + 1;
        return Bytes(r + chain.layout.offsets[2], r + chain.layout.offsets[3]);
      };
      const Bytes stays = nameAt(c.toStays ? c.to : c.from), goes = nameAt(c.toStays ? c.from : c.to);
      CopyKey(file, chain, c.from, c.to);
      WriteFile(t, file);
      ravlin::RebuildReport report;
      ravlin::RebuildSettings settings;
      if (budget) settings.memoryBudget = budget;
      ASSERT_EQ(Rebuild(t, report, "", settings), nex::kOk) << nex::ErrorMessage(nex::kIoError);
      EXPECT_EQ(report.kept, static_cast<std::uint64_t>(kRows - 1));
      EXPECT_EQ(report.keyViolations, 1u);
      std::vector<Bytes> names;
      for (const Bytes& r : Records(t)) names.emplace_back(r.begin() + chain.layout.offsets[2], r.begin() + chain.layout.offsets[3]);
      EXPECT_EQ(std::count(names.begin(), names.end(), stays), 1);
      EXPECT_EQ(std::count(names.begin(), names.end(), goes), 0);
      const std::vector<Bytes> violations = Records(RunFile("KEYVIOL.DB"));
      ASSERT_EQ(violations.size(), 1u);
      EXPECT_TRUE(std::equal(goes.begin(), goes.end(), violations[0].begin() + chain.layout.offsets[2]));
      ExpectLookupsWork(t);
    }
  }
}

// Rewrites a record of a data block of the table in place, as a program
// that takes no lock might, after the salvage read the block: in a table with
// a unique index besides the key, the moment the rebuild creates its new
// table (the records are read again to be written after it); in one without,
// whose new table is written as the records come, at the first write to it.
// With `noLinks`, the file system gives no file a second name, so the backup
// is a copy and only the table changes.
class InPlaceWriter : public tambril::io::Hooks {
 public:
  InPlaceWriter(std::string table, std::uint32_t block, const DataChain& chain, bool atFirstWrite, bool noLinks)
      : table_(std::move(table)), block_(block), chain_(chain), atFirstWrite_(atFirstWrite), noLinks_(noLinks) {}
  int before(const tambril::io::Event& e) override {
    return noLinks_ && e.op == tambril::io::Op::kLink ? EXDEV : 0;
  }
  void after(const tambril::io::Event& e) override {
    if (done_) return;
    if (e.op == tambril::io::Op::kCreate && e.path) {
      const std::string name = std::filesystem::path(e.path).filename().string();
      if (name.rfind(".t.db.", 0) != 0) return;
      newTable_ = e.fd;
      if (atFirstWrite_) return;
    } else if (!(atFirstWrite_ && e.op == tambril::io::Op::kWrite && e.fd == newTable_)) {
      return;
    }
    done_ = true;
    Bytes file = ReadFile(table_);
    std::uint8_t* record = file.data() + static_cast<std::size_t>(block_) * kBlock + tambril::kBlockHeaderSize + 1;
    record[chain_.layout.offsets[2]] ^= 0x01;  // a letter of the name changes case
    tambril::PutU32(record + chain_.layout.recordSize,
                    tambril::RecordCheck(record, chain_.layout.recordSize, chain_.tableId, block_, 0));
    tambril::SealBlock(file.data() + static_cast<std::size_t>(block_) * kBlock, kBlock);
    std::fstream out(table_, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(block_) * kBlock);
    out.write(reinterpret_cast<const char*>(file.data() + static_cast<std::size_t>(block_) * kBlock), kBlock);
    written_ = std::move(file);
  }
  bool done() const { return done_; }
  const Bytes& written() const { return written_; }  // the table as the other program left it

 private:
  std::string table_;
  std::uint32_t block_;
  const DataChain& chain_;
  bool atFirstWrite_, noLinks_;
  Bytes written_;
  std::atomic<int> newTable_ = -1;
  std::atomic<bool> done_ = false;  // the check's reads come here from its thread
};

TEST_F(RebuildOrder, ABackupThatChangesWhileItIsReadStopsTheRebuildBeforeTheSwap) {
  struct Case {
    const char* name;
    bool uniqueNames, noLinks;
  } cases[] = {
      {"records read again to be written", true, false},
      {"new table written as the records come", false, false},
      {"new table written as the records come, from a backup copy", false, true},
  };
  for (const auto& [name, uniqueNames, noLinks] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(path("t.db.repair"));
    std::filesystem::remove(path("t.db"));
    const std::string t = MakePlain("t.db", 2000, uniqueNames);
    // Written long ago, as a table usually was: the other program's write
    // is then the file's latest change by its time as well as its bytes.
    const timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), old, 0), 0);
    const DataChain chain = ChainOf(ReadFile(t));
    InPlaceWriter writer(t, chain.blocks[chain.blocks.size() / 2], chain, !uniqueNames, noLinks);
    tambril::io::Hooks* previous = tambril::io::SetHooks(&writer);
    ravlin::RebuildReport report;
    const nex::Result r = Rebuild(t, report);
    tambril::io::SetHooks(previous);
    ASSERT_TRUE(writer.done());
    EXPECT_EQ(r, nex::kIoError);
    EXPECT_NE(nex::ErrorMessage(r).find("changed while the rebuild read it"), std::string::npos)
        << nex::ErrorMessage(r);
    // The table is the file the other program wrote, not replaced; the run
    // says it failed and why; the new table's temporary file is gone. A
    // backup that is the table's own file (a link) changed with it: when
    // its checksum was taken before the change, it is no longer what the
    // run kept, and the run is listed damaged (never restored); when after,
    // it still matches, and the run is listed failed.
    EXPECT_TRUE(ReadFile(t) == writer.written());
    const std::vector<ravlin::RepairRun> runs = Runs(t);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].outcome == ravlin::RunOutcome::kFailed ||
                (!noLinks && runs[0].outcome == ravlin::RunOutcome::kDamaged))
        << ravlin::RunOutcomeName(runs[0].outcome);
    EXPECT_NE(runs[0].message.find("changed while the rebuild read it"), std::string::npos) << runs[0].message;
    EXPECT_FALSE(HasTemporaryFiles(Listing()));
    // The next rebuild reads the table as it is now.
    ASSERT_EQ(Rebuild(t, report), nex::kOk);
    EXPECT_EQ(report.kept, 2000u);
  }
}

// Rewrites both header copies with `edit` applied.
void EditHeader(Bytes& file, const std::function<void(tambril::TableHeader&)>& edit) {
  auto found = tambril::FindHeader(file.data(), file.size(), nullptr);
  ASSERT_TRUE(found);
  tambril::TableHeader h = found->header;
  edit(h);
  std::vector<std::uint8_t> copies;
  tambril::EncodeHeaderCopy(h, 0, copies);
  tambril::EncodeHeaderCopy(h, 1, copies);
  std::memcpy(file.data(), copies.data(), copies.size());
}

// A healthy table's records come in key order from sound blocks, and the
// new table is written as they come, for as many records as the header
// counts. When the salvage ends otherwise than planned, that table is
// dropped and the usual way writes the same table as a rebuild of the
// healthy file does, byte for byte.
TEST_F(RebuildOrder, ATableWrittenAsTheRecordsComeIsDroppedWhenTheyEndOtherwise) {
  constexpr int kRows = 3000;
  const Bytes healthy = ReadFile(MakePlain("healthy.db", kRows));
  WriteFile(path("reference.db"), healthy);
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(path("reference.db"), report), nex::kOk);
  const Bytes expected = ReadFile(path("reference.db"));

  struct Case {
    const char* name;
    std::function<void(tambril::TableHeader&)> edit;
  } cases[] = {
      {"the header counts a record more",
       [](tambril::TableHeader& h) {
         ++h.recordCount;
         for (tambril::IndexTree& tree : h.trees) ++tree.entries;
       }},
      {"the header counts a record fewer",
       [](tambril::TableHeader& h) {
         --h.recordCount;
         for (tambril::IndexTree& tree : h.trees) --tree.entries;
       }},
      {"the header's next autoincrement value is below the records'", [](tambril::TableHeader& h) { h.nextAutoInc = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("t.db.repair"));
    Bytes file = healthy;
    EditHeader(file, c.edit);
    const std::string t = path("t.db");
    WriteFile(t, file);
    const nex::Result r = Rebuild(t, report);
    ASSERT_EQ(r, nex::kOk) << nex::ErrorMessage(r);
    EXPECT_EQ(report.kept, static_cast<std::uint64_t>(kRows));
    EXPECT_TRUE(ReadFile(t) == expected);
    EXPECT_FALSE(HasTemporaryFiles(Listing()));
  }
}

}  // namespace
}  // namespace mendwell::testing
