// The block map: `tambril verify TABLE --map FILE.svg` draws every block of
// the table as the check found it, and writes nowhere it could lose
// anything; CellsOf folds a big map into few cells without losing a block.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <map>
#include <optional>
#include <regex>

#include "cli/import_export.h"
#include "cli/structure_spec.h"
#include "nex/table.h"
#include "ravlin/block_map.h"
#include "tambril/block.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tests/support/damage.h"
#include "tests/cli/tool_fixture.h"

namespace tambril::cli {
namespace {

namespace fs = std::filesystem;
namespace damage = ::mendwell::testing::damage;
using ravlin::BlockState;
using testing::Outcome;

// Formats the state's colour as "#" and six upper-case hex digits, the form the Parse regex
// accepts in a cell's fill, so a drawn fill and an expected state compare as plain strings.
std::string Hex(BlockState s) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(ravlin::BlockStateColour(s)));
  return text;
}

// What a map's SVG shows: its cells in order and its legend.
struct Drawn {
  // One cell as drawn: its fill colour and the text of its title element.
  struct Cell {
    std::string fill, title;
  };
  std::vector<Cell> cells;
  std::map<std::string, std::uint64_t> legend;  // state name -> blocks
  // Counts of every "<rect" and "<title>" in the whole SVG, cells or not; they are compared with
  // the cell count to show that nothing else is drawn.
  std::size_t rects = 0, titles = 0;
  // The first 12-point text that mentions "blocks of N bytes"; it stays empty when no text
  // matches.
  std::string subtitle;

  // "block 7: data" -> the cell drawn for block 7, when cells are single blocks.
  const Cell& block(std::size_t n) const { return cells.at(n); }
  // Sums the block counts over all legend entries; the tests compare this with the table's block
  // count, so each block is counted in exactly one state.
  std::uint64_t legendTotal() const {
    std::uint64_t total = 0;
    for (const auto& [name, blocks] : legend) total += blocks;
    return total;
  }
};

// Reads the SVG by regex, so it depends on the exact markup: a cell rect starts with class="cell",
// has its fill as the last attribute, and holds its title directly. Cells are collected in
// document order, so when each cell is one block, index n is block n.
Drawn Parse(const std::string& svg) {
  Drawn d;
  static const std::regex cell(R"re(<rect class="cell" [^>]*fill="(#[0-9A-F]{6})"><title>([^<]*)</title></rect>)re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell); it != std::sregex_iterator(); ++it)
    d.cells.push_back({(*it)[1], (*it)[2]});
  // Each legend line is a lower-case state name and a count, "block" or "blocks". A name that
  // appears twice keeps only its last count.
  static const std::regex legend(R"re(font-size="12">([a-z ]+): (\d+) blocks?</text>)re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), legend); it != std::sregex_iterator(); ++it)
    d.legend[(*it)[1]] = std::stoull((*it)[2]);
  for (std::size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) ++d.rects;
  for (std::size_t at = svg.find("<title>"); at != std::string::npos; at = svg.find("<title>", at + 1)) ++d.titles;
  // Only the first match is kept; the subtitle is expected to be the one text that describes the
  // block size.
  static const std::regex subtitle(R"re(<text [^>]*font-size="12">([^<]*blocks? of \d+ bytes[^<]*)</text>)re");
  std::smatch m;
  if (std::regex_search(svg, m, subtitle)) d.subtitle = m[1];
  return d;
}

// The state each block's own frame names, read from the file as written.
std::vector<BlockState> KindsOf(const std::string& bytes, std::uint32_t blockSize) {
  // Steps through whole blocks only, so a trailing partial block gets no entry. A frame that does
  // not decode is counted as damaged. Any kind other than header, data or free is treated as
  // index.
  std::vector<BlockState> kinds;
  for (std::size_t at = 0; at + blockSize <= bytes.size(); at += blockSize) {
    BlockHeader bh;
    if (!DecodeBlockHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, &bh)) {
      kinds.push_back(BlockState::kDamaged);
      continue;
    }
    kinds.push_back(bh.kind == BlockKind::kHeader ? BlockState::kHeader
                    : bh.kind == BlockKind::kData ? BlockState::kData
                    : bh.kind == BlockKind::kFree ? BlockState::kFree
                                                  : BlockState::kIndex);
  }
  return kinds;
}

// The last block number a damage description names ("... block 7, byte 72").
std::size_t DamagedBlock(const std::string& description) {
  // Keeps the last match, so "... block 7, byte 72" gives 7. A description with no block number
  // gives 0.
  static const std::regex number(R"(block (\d+))");
  std::size_t n = 0;
  for (auto it = std::sregex_iterator(description.begin(), description.end(), number); it != std::sregex_iterator(); ++it)
    n = std::stoul((*it)[1]);
  return n;
}

class BlockMapTool : public testing::CommandLine {
 protected:
  // Id (key) and Name with a secondary index: data, leaf and interior blocks.
  std::string MakeTable(const std::string& name, int rows, std::uint32_t blockSize = 1024) {
    // Builds a two-field table. The Id key and the ByName secondary index produce data, leaf and
    // interior blocks once enough rows are imported.
    StructureSpec fields;
    fields.fields = {"Id:long:key", "Name:alpha(40)"};
    fields.indexes = {"ByName=Name"};
    fields.blockSize = blockSize;
    const std::string t = path(name);
    nex::CreateTable(t, ParseStructure(fields));
    std::string csv = "Id,Name\n";
    // Names follow i * 7919 % 1000, so their order differs from Id order: row 1 gets "name 919"
    // and row 2 gets "name 838". This gives the ByName index a shape of its own.
    for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + ",name " + std::to_string(i * 7919 % 1000) + "\n";
    WriteFile(path("rows.csv"), csv);
    ImportCsv(t, path("rows.csv"), ProgressBar::Display::never);
    fs::remove(path("rows.csv"));
    return t;
  }

  // Wraps a path in single quotes so that a path with spaces stays one word on the command line
  // the fixture runs.
  static std::string Q(const std::string& p) { return "'" + p + "'"; }

  // Verifies with and without the map: the map changes neither the exit
  // status nor what verify prints.
  Drawn VerifyWithMap(const std::string& table, int expectedStatus) {
    // The plain run comes first, so any repair folder it makes already exists when the mapped run
    // is compared with it.
    const Outcome plain = tambril("verify " + Q(table));
    const Outcome mapped = tambril("verify " + Q(table) + " --map " + Q(path("map.svg")));
    EXPECT_EQ(mapped.status, expectedStatus) << mapped.err;
    EXPECT_EQ(mapped.status, plain.status);
    EXPECT_EQ(mapped.out, plain.out);
    EXPECT_EQ(mapped.err, plain.err);
    const Drawn d = Parse(ReadFile(path("map.svg")));
    EXPECT_EQ(d.titles, d.cells.size()) << "every <title> belongs to a cell";
    // One rect per cell, one swatch per state in the legend, and one background rect; any other
    // rect would break this count.
    EXPECT_EQ(d.rects, d.cells.size() + ravlin::kBlockStateCount + 1) << "cells, legend swatches, background";
    EXPECT_EQ(d.legend.size(), ravlin::kBlockStateCount);
    return d;
  }
};

TEST_F(BlockMapTool, SoundTableHasOneCellPerBlockColouredByItsRole) {
  const std::string t = MakeTable("t.db", 400);
  const std::vector<BlockState> kinds = KindsOf(ReadFile(t), 1024);
  // More than ten blocks, so the checks below can expect at least two blocks each of header, data
  // and index.
  ASSERT_GT(kinds.size(), 10u);
  const Drawn d = VerifyWithMap(t, 0);
  ASSERT_EQ(d.cells.size(), kinds.size());
  std::map<BlockState, std::uint64_t> seen;
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    SCOPED_TRACE(n);
    // With one block per cell, each title names its block number and the state that the block's
    // own frame gives.
    EXPECT_EQ(d.block(n).title, "block " + std::to_string(n) + ": " + ravlin::BlockStateName(kinds[n]));
    EXPECT_EQ(d.block(n).fill, Hex(kinds[n]));
    ++seen[kinds[n]];
  }
  EXPECT_GE(seen[BlockState::kHeader], 2u);
  EXPECT_GE(seen[BlockState::kData], 2u);
  EXPECT_GE(seen[BlockState::kIndex], 2u);
  // Every state has a legend entry, even one with no blocks: a missing state makes seen[] give 0,
  // and legend.at() would throw if its entry were absent.
  for (std::size_t s = 0; s < ravlin::kBlockStateCount; ++s) {
    const auto state = static_cast<BlockState>(s);
    EXPECT_EQ(d.legend.at(ravlin::BlockStateName(state)), seen[state]) << ravlin::BlockStateName(state);
  }
  EXPECT_EQ(d.legendTotal(), kinds.size());
  EXPECT_NE(d.subtitle.find(std::to_string(kinds.size()) + " blocks of 1024 bytes"), std::string::npos) << d.subtitle;
  // A map already there is replaced.
  const Outcome again = tambril("verify " + Q(t) + " --map " + Q(path("map.svg")));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Parse(ReadFile(path("map.svg"))).cells.size(), kinds.size());
}

TEST_F(BlockMapTool, DamagedBlocksShowAsDamagedAndWhatTheyCutOffAsNeverReached) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string&);
    // What the data blocks after the damaged one show: a broken data chain
    // leaves them unreached. Without a value, the damage breaks an index,
    // whose blocks after it show as index or never reached.
    std::optional<BlockState> laterData;
  } cases[] = {
      // A payload byte: the block's frame is still its own, so the chain is
      // followed on through its links.
      {"data byte", [](const std::string& p) { return damage::FlipByte(p, damage::BlockRole::kData); },
       BlockState::kData},
      {"zeroed data block", [](const std::string& p) { return damage::ZeroBlock(p, damage::BlockRole::kData); },
       BlockState::kUnreached},
      {"block copied over another", damage::CopyBlockOver, BlockState::kUnreached},
      {"header copy 0", [](const std::string& p) { return damage::FlipByte(p, damage::BlockRole::kHeader); },
       BlockState::kData},
      {"index leaf byte", [](const std::string& p) { return damage::FlipByte(p, damage::BlockRole::kIndexLeaf); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array, &c - cases, names a fresh table for each case (t0.db, t1.db
    // and so on), so damage never piles up.
    const std::string t = MakeTable(std::string("t") + std::to_string(&c - cases) + ".db", 400);
    const std::vector<BlockState> kinds = KindsOf(ReadFile(t), 1024);
    // Each damage helper returns a description of what it changed; the damaged block number is
    // taken from that text.
    const std::size_t hit = DamagedBlock(c.damage(t));
    // Status 1 for a table verify finds damaged, unlike status 2 for a command that cannot run.
    const Drawn d = VerifyWithMap(t, 1);
    ASSERT_EQ(d.cells.size(), kinds.size());
    EXPECT_EQ(d.block(hit).fill, Hex(BlockState::kDamaged)) << d.block(hit).title;
    EXPECT_EQ(d.block(hit).title, "block " + std::to_string(hit) + ": damaged");
    // Each kind of damage hits exactly one block, so only one block shows as damaged.
    EXPECT_EQ(d.legend.at("damaged"), 1u);
    for (std::size_t n = 0; n < kinds.size(); ++n) {
      if (n == hit) continue;
      SCOPED_TRACE(d.block(n).title);
      // When an index is damaged, which index blocks are still reached depends on where the tree
      // was cut, so both colours are accepted.
      if (!c.laterData && kinds[n] == BlockState::kIndex) {
        EXPECT_TRUE(d.block(n).fill == Hex(BlockState::kIndex) || d.block(n).fill == Hex(BlockState::kUnreached));
        continue;
      }
      // Only data blocks after the hit take the case's later state; every other block keeps the
      // role its frame gives.
      const BlockState expected = kinds[n] == BlockState::kData && n > hit ? c.laterData.value() : kinds[n];
      EXPECT_EQ(d.block(n).fill, Hex(expected));
    }
    EXPECT_EQ(d.legendTotal(), kinds.size());
  }
}

TEST_F(BlockMapTool, CutShortTableShowsTheBlocksPastItsEndAsUnreadable) {
  const std::string t = MakeTable("t.db", 400);
  const std::vector<BlockState> kinds = KindsOf(ReadFile(t), 1024);
  damage::Truncate(t, 0.6);
  // The number of whole blocks left after truncation; the header still claims the original count.
  const std::uint64_t whole = fs::file_size(t) / 1024;
  ASSERT_LT(whole, kinds.size());
  const Drawn d = VerifyWithMap(t, 1);
  // The cell count follows the header's claimed block count rather than the shortened file.
  ASSERT_EQ(d.cells.size(), kinds.size()) << "the header's blocks, those past the end included";
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    SCOPED_TRACE(d.block(n).title);
    if (n >= whole) EXPECT_EQ(d.block(n).fill, Hex(BlockState::kUnreadable));
    else EXPECT_NE(d.block(n).fill, Hex(BlockState::kUnreadable));
  }
  EXPECT_EQ(d.legend.at("unreadable"), kinds.size() - whole);
  EXPECT_EQ(d.legendTotal(), kinds.size());
}

// A header may claim any number of blocks: the map shows the file's blocks
// and a bounded number past its end, in a bounded number of cells.
TEST_F(BlockMapTool, HeaderClaimingFourBillionBlocksGivesABoundedMap) {
  const std::string t = MakeTable("t.db", 40);
  std::string bytes = ReadFile(t);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto found = FindHeader(data, bytes.size(), nullptr);
  ASSERT_TRUE(found);
  TableHeader h = found->header;
  // The block count of the real file, kept before the header is rewritten to claim far more.
  const std::uint32_t fileBlocks = h.blockCount;
  ASSERT_EQ(h.freeBlocks, 0u);
  // Free blocks plus the real count add up to the new claim of 0xFFFFFFFF, and the free chain is
  // made to start just past the file's end, so the header's figures agree with one another while
  // pointing outside the file.
  h.freeBlocks = 0xFFFFFFFFu - h.blockCount;
  h.firstFree = fileBlocks;  // past the end of the file
  h.blockCount = 0xFFFFFFFFu;
  std::vector<std::uint8_t> copies;
  // Both header copies are re-encoded from the changed header; each takes headerBlocks blocks of
  // 1024 bytes, as the size check below confirms.
  EncodeHeaderCopy(h, 0, copies);
  EncodeHeaderCopy(h, 1, copies);
  ASSERT_EQ(copies.size(), 2u * h.headerBlocks * 1024);
  bytes.replace(0, copies.size(), reinterpret_cast<const char*>(copies.data()), copies.size());
  WriteFile(t, bytes);
  // The rewritten header must still be found, so that verify reads its huge claim instead of
  // rejecting it.
  ASSERT_TRUE(FindHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), nullptr));

  const Drawn d = VerifyWithMap(t, 1);
  EXPECT_LE(d.cells.size(), 4096u);
  // Only the file's blocks and at most kMaxBlocksPastEnd blocks past its end are mapped, however
  // many the header claims.
  EXPECT_EQ(d.legendTotal(), fileBlocks + ravlin::kMaxBlocksPastEnd);
  EXPECT_EQ(d.legend.at("unreadable"), ravlin::kMaxBlocksPastEnd);
  EXPECT_NE(d.subtitle.find("the header claims 4294967295 blocks"), std::string::npos) << d.subtitle;
  EXPECT_EQ(d.cells.back().fill, Hex(BlockState::kUnreadable));
  // The first cell holds the whole file and the first blocks past its end:
  // it shows the most serious of them and says how many of each it holds.
  const std::string& first = d.cells.front().title;
  EXPECT_EQ(d.cells.front().fill, Hex(BlockState::kUnreadable)) << first;
  EXPECT_EQ(first.rfind("blocks 0 to ", 0), 0u) << first;
  // The first cell's title lists how many blocks of each state it holds. It holds all 2 *
  // headerBlocks header-copy blocks, which sit at the start of the file.
  EXPECT_NE(first.find(": unreadable (header copy " + std::to_string(2 * h.headerBlocks) + ", data "), std::string::npos)
      << first;
}

TEST_F(BlockMapTool, WithoutAHeaderEachBlockShowsWhatItsOwnFrameSays) {
  // A block size of 2048, so the checks below show the size recovered from the frames alone rather
  // than a default.
  const std::string t = MakeTable("t.db", 400, 2048);
  const std::vector<BlockState> kinds = KindsOf(ReadFile(t), 2048);
  damage::DestroyHeaders(t);
  const Drawn d = VerifyWithMap(t, 1);
  ASSERT_EQ(d.cells.size(), kinds.size()) << "the block size the frames agree on";
  EXPECT_NE(d.subtitle.find("of 2048 bytes; no readable header"), std::string::npos) << d.subtitle;
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    SCOPED_TRACE(d.block(n).title);
    // The header blocks are destroyed, so they show as damaged; every other block shows the role
    // its frame still gives.
    EXPECT_EQ(d.block(n).fill, Hex(kinds[n] == BlockState::kHeader ? BlockState::kDamaged : kinds[n]));
  }
  EXPECT_GE(d.legend.at("data"), 2u);
  EXPECT_GE(d.legend.at("index"), 2u);

  // No sound frame at any size: blocks of the smallest size, every one damaged.
  damage::NotATable(t);
  const std::uint64_t size = fs::file_size(t);
  const Drawn none = VerifyWithMap(t, 1);
  EXPECT_NE(none.subtitle.find(" blocks of 1024 bytes"), std::string::npos) << none.subtitle;
  // With no readable frame, 1024-byte blocks are assumed. For example, a 5000-byte file gives 4
  // damaged blocks and 1 unreadable block for the last 904 bytes, 5 in all, which is (5000 + 1023)
  // / 1024.
  EXPECT_EQ(none.legend.at("damaged"), size / 1024);
  EXPECT_EQ(none.legend.at("unreadable"), size % 1024 ? 1u : 0u) << "a last partial block";
  EXPECT_EQ(none.legendTotal(), (size + 1023) / 1024);
}

TEST_F(BlockMapTool, RefusesEveryPathWhereTheMapCouldLoseSomething) {
  const std::string t = MakeTable("t.db", 100);
  // A plain verify that passes, run first so the repair folder and its VERIFY.DB exist for the
  // cases below.
  ASSERT_EQ(tambril("verify " + Q(t)).status, 0);  // makes the repair folder
  fs::create_directory(path("t.db.repair/deeper"));
  fs::create_symlink(t, path("link.svg"));
  // A hard link to the table: a different name for the same file, which the map must also refuse.
  ASSERT_EQ(::link(t.c_str(), path("second.svg").c_str()), 0);
  // A byte-for-byte copy of a table, which is refused because it is a table file.
  fs::copy_file(t, path("copy.svg"));
  fs::create_directory(path("folder.svg"));
  fs::create_directories(path("other.db.repair/deeper"));
  fs::create_symlink(path("gone.svg"), path("dangling.svg"));
  // Snapshots of the table and of the repair folder's VERIFY.DB; every refused case must leave
  // both unchanged.
  const std::string before = ReadFile(t);
  const std::string errorTable = ReadFile(path("t.db.repair/VERIFY.DB"));

  struct Case {
    std::string args, err;
  } cases[] = {
      {Q(t) + " --map " + Q(t), "is the table being verified"},
      {Q(t) + " --map " + Q(path("t.db.repair/../t.db")), "is the table being verified"},
      {Q(t) + " --map " + Q(path("./t.db")), "is the table being verified"},
      {Q(t) + " --map " + Q(path("link.svg")), "is the table being verified"},
      {Q(t) + " --map " + Q(path("second.svg")), "is the table being verified"},
      {Q(t) + " --map " + Q(path("t.db.repair/VERIFY.DB")), "table's repair folder"},
      {Q(t) + " --map " + Q(path("t.db.repair/map.svg")), "table's repair folder"},
      {Q(t) + " --map " + Q(path("t.db.repair/deeper/map.svg")), "table's repair folder"},
      {Q(t) + " --map " + Q(path("other.db.repair/map.svg")), "inside a repair folder"},
      {Q(t) + " --map " + Q(path("other.db.repair/deeper/map.svg")), "inside a repair folder"},
      {Q(t) + " --map " + Q(path("dangling.svg")), "a symlink to a file that does not exist"},
      {Q(t) + " --map " + Q(path("copy.svg")), "is a table file"},
      {Q(t) + " --map " + Q(path("new.DB")), "table's name"},
      {Q(t) + " --map " + Q(path("folder.svg")), "not a regular file"},
      {Q(t) + " " + Q(t) + " --map " + Q(path("two.svg")), "exactly one TABLE"},
      {Q(t) + " --map ''", "needs a file name"},
      {Q(path("missing.db")) + " --map " + Q(path("missing.svg")), "no block map was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome r = tambril("verify " + c.args);
    // Every refusal ends with status 2, before anything is written.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(t), before);
    EXPECT_EQ(ReadFile(path("t.db.repair/VERIFY.DB")), errorTable);
  }
  // The symlink, the hard link and the copy are left as they were, and none of the refused paths
  // is created.
  EXPECT_TRUE(fs::is_symlink(path("link.svg")));
  EXPECT_EQ(ReadFile(path("second.svg")), before);
  EXPECT_EQ(ReadFile(path("copy.svg")), before);
  for (const char* absent : {"t.db.repair/map.svg", "t.db.repair/deeper/map.svg", "other.db.repair/map.svg",
                             "other.db.repair/deeper/map.svg", "gone.svg", "new.DB", "two.svg", "missing.svg"})
    EXPECT_FALSE(fs::exists(path(absent))) << absent;
}

// Reads that cover one byte fail, as a device that cannot give it.
struct FailingByte : io::Hooks {
  // Installs itself as the I/O hooks on construction and puts back the previous hooks on
  // destruction, so the failure lasts only while the object is in scope.
  explicit FailingByte(std::uint64_t byte) : at(byte) { previous = io::SetHooks(this); }
  ~FailingByte() override { io::SetHooks(previous); }
  int before(const io::Event& e) override {
    // Fails with EIO any read whose byte range includes the chosen byte. For example, with at = 5
    // * 1024 + 100, a 1024-byte read at offset 5120 covers it and fails.
    return e.op == io::Op::kRead && e.offset <= at && at < e.offset + e.size ? EIO : 0;
  }
  std::uint64_t at;
  io::Hooks* previous = nullptr;
};

TEST_F(BlockMapTool, BlockTheDeviceCannotGiveIsUnreadable) {
  const std::string t = MakeTable("t.db", 400);
  const std::vector<BlockState> kinds = KindsOf(ReadFile(t), 1024);
  std::size_t lost = 0;
  while (kinds.at(lost) != BlockState::kIndex) ++lost;
  ravlin::BlockMap map;
  std::string error;
  {
    // The inner braces end the hook before the map is checked. The failing byte lies 100 bytes
    // into the lost block.
    const FailingByte failing(lost * 1024 + 100);
    // A read the device cannot serve still lets mapping succeed; only that block is marked
    // unreadable.
    ASSERT_EQ(ravlin::MapTableBlocks(t, map, &error), nex::kOk) << error;
  }
  EXPECT_TRUE(map.headerFound);
  EXPECT_EQ(map.blockSize, 1024u);
  ASSERT_EQ(map.states.size(), kinds.size());
  for (std::size_t n = 0; n < kinds.size(); ++n) {
    SCOPED_TRACE(n);
    if (n == lost) EXPECT_EQ(map.states[n], BlockState::kUnreadable);
    else EXPECT_NE(map.states[n], BlockState::kUnreadable);
  }
}

// ---------------------------------------------------------------------------
// The model, in process.

ravlin::BlockMap MapOf(std::vector<BlockState> states) {
  // A map built from states alone: a 1024-byte block size, a found header, and a block count and
  // claimed count both equal to the number of states.
  ravlin::BlockMap map;
  map.table = "t.db";
  map.blockSize = 1024;
  map.blocks = map.claimedBlocks = states.size();
  map.headerFound = true;
  map.states = std::move(states);
  return map;
}

// Runs cover every block once, in order, within the cell budget, each
// showing the most serious state among its blocks.
void ExpectCellsFaithful(const ravlin::BlockMap& map, std::size_t maxCells) {
  const std::vector<ravlin::BlockRun> cells = ravlin::CellsOf(map, maxCells);
  // A budget of 0 still allows one cell, as the case of 1000 blocks in 0 cells shows.
  EXPECT_LE(cells.size(), std::max<std::size_t>(maxCells, 1));
  std::uint64_t next = 0;
  for (const ravlin::BlockRun& c : cells) {
    ASSERT_EQ(c.first, next);
    ASSERT_GT(c.count, 0u);
    // std::max compares enumerator values, so this check agrees with CellsOf only if BlockState
    // lists its states from least to most serious, starting at kHeader.
    BlockState worst = BlockState::kHeader;
    for (std::uint64_t n = c.first; n < c.first + c.count; ++n) worst = std::max(worst, map.states[n]);
    ASSERT_EQ(c.state, worst) << "cell at block " << c.first;
    next += c.count;
  }
  EXPECT_EQ(next, map.states.size());
}

// The expected counts fit equal runs of ceil(blocks / maxCells) blocks, with the last run shorter.
// For example, 11 blocks in 10 cells take runs of 2, giving 6 cells, and 1,000,000 blocks in 4096
// cells take runs of 245, giving 4082 cells.
TEST(BlockMapCells, RunsCoverEveryBlockOnceAndShowTheMostSeriousState) {
  struct Case {
    std::size_t blocks, maxCells, expectedCells;
  } cases[] = {
      {0, 10, 0}, {1, 10, 1}, {10, 10, 10}, {11, 10, 6}, {4096, 4096, 4096}, {4097, 4096, 2049},
      {1000, 0, 1}, {1000, 1, 1}, {1'000'000, 4096, 4082},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks in " + std::to_string(c.maxCells) + " cells");
    // Every state, in a pattern that does not repeat with the run length.
    std::vector<BlockState> states(c.blocks, BlockState::kData);
    for (std::size_t n = 0; n < c.blocks; ++n)
      if (n % 977 < 7) states[n] = static_cast<BlockState>(n % 977);
    const ravlin::BlockMap map = MapOf(std::move(states));
    ExpectCellsFaithful(map, c.maxCells);
    EXPECT_EQ(ravlin::CellsOf(map, c.maxCells).size(), c.expectedCells);
  }
  // The order of seriousness, pairwise: the more serious state of two blocks
  // in one cell is the one shown.
  const BlockState order[] = {BlockState::kHeader,    BlockState::kData,    BlockState::kIndex,     BlockState::kFree,
                              BlockState::kUnreached, BlockState::kDamaged, BlockState::kUnreadable};
  for (std::size_t a = 0; a < std::size(order); ++a)
    for (std::size_t b = 0; b < std::size(order); ++b) {
      // Two blocks folded into one cell, in both orders, so the cell's state must not depend on
      // which block comes first.
      const auto cells = ravlin::CellsOf(MapOf({order[a], order[b]}), 1);
      ASSERT_EQ(cells.size(), 1u);
      EXPECT_EQ(cells[0].state, order[std::max(a, b)]);
    }
}

TEST(BlockMapCells, LegendAndTextStayReadable) {
  // Seven distinct colours, none white, and seven distinct names.
  std::map<std::uint32_t, int> colours;
  std::map<std::string, int> names;
  for (std::size_t s = 0; s < ravlin::kBlockStateCount; ++s) {
    ++colours[ravlin::BlockStateColour(static_cast<BlockState>(s))];
    ++names[ravlin::BlockStateName(static_cast<BlockState>(s))];
  }
  EXPECT_EQ(colours.size(), ravlin::kBlockStateCount);
  EXPECT_EQ(names.size(), ravlin::kBlockStateCount);
  // White is excluded, since a cell with a white fill would not stand out from the background.
  EXPECT_EQ(colours.count(0xFFFFFF), 0u);

  // A table name with markup and bytes that are not UTF-8 is written as
  // text XML can hold.
  ravlin::BlockMap map = MapOf({BlockState::kHeader, BlockState::kDamaged});
  // The name mixes markup characters, a control byte, an invalid byte, a lead byte cut short by
  // "(", and a valid three-byte sequence.
  map.table = "a&b<c>\"d\x01\xff\xc3(\xe2\x82\xac.db";
  const std::string svg = ravlin::BlockMapSvg(map);
  // The markup characters become entities, the control byte, the invalid byte and the cut-short
  // lead byte each become U+FFFD, and the valid sequence is kept unchanged.
  EXPECT_NE(svg.find("a&amp;b&lt;c&gt;&quot;d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(\xe2\x82\xac.db"), std::string::npos)
      << svg.substr(0, 400);
  // No control byte other than newline reaches the SVG, tabs and carriage returns included.
  for (unsigned char c : svg) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
  EXPECT_EQ(Parse(svg).cells.size(), 2u);
}

TEST(BlockMapCells, MappingAMissingTableFailsNamingIt) {
  ravlin::BlockMap map;
  std::string error;
  // A missing table gives kNotFound, and the error names the path; the map keeps no blocks and no
  // states.
  EXPECT_EQ(ravlin::MapTableBlocks("/nonexistent/parts.db", map, &error), nex::kNotFound);
  EXPECT_NE(error.find("/nonexistent/parts.db"), std::string::npos) << error;
  EXPECT_EQ(map.blocks, 0u);
  EXPECT_TRUE(map.states.empty());
}

}  // namespace
}  // namespace tambril::cli
