// Damage cases run through verify and rebuild, each counted against the
// records the table held before the damage: a record whose own bytes survive
// comes back into the table; what a verify rates as damage, the rebuild
// reports as a repair; a record whose indexed value disagrees with its index
// entry is reported with both values.
#include <algorithm>
#include <functional>

#include "tests/ravlin/rebuild/rebuild_fixture.h"
#include "tests/support/damage.h"

namespace mendwell::testing {
namespace {

using tambril::BlockHeader;

// A table file held in memory, with the places the cases below damage.
struct TableFile {
  Bytes bytes;
  tambril::TableHeader h;
  tambril::RecordLayout layout;
  std::size_t bs = 0;

  explicit TableFile(const std::string& path) : bytes(ReadFile(path)) {
    auto found = tambril::FindHeader(bytes.data(), bytes.size(), nullptr);
    if (!found) throw std::runtime_error(path + ": no header");
    h = found->header;
    layout = tambril::LayoutOf(h.structure.fields);
    bs = h.structure.blockSize;
  }
  std::uint8_t* block(std::uint32_t n) { return bytes.data() + static_cast<std::size_t>(n) * bs; }
  BlockHeader frame(std::uint32_t n) {
    BlockHeader bh;
    tambril::DecodeBlockHeader(block(n), &bh);
    return bh;
  }
  std::uint8_t* slot(std::uint32_t n, std::size_t i) {
    return block(n) + tambril::kBlockHeaderSize + i * tambril::SlotBytes(layout.recordSize, h.tableLevel);
  }
  void seal(std::uint32_t n) { tambril::SealBlock(block(n), bs); }
  void setNext(std::uint32_t n, std::uint32_t next) {
    tambril::PutU32(block(n) + 20, next);
    seal(n);
  }
  // The n-th data block along the chain.
  std::uint32_t data(std::size_t k) {
    std::uint32_t n = h.firstData;
    while (k-- > 0) n = frame(n).next;
    return n;
  }
  // Blocks of one kind of index 0 (the primary index), in file order.
  std::vector<std::uint32_t> blocksOf(tambril::BlockKind kind, std::uint8_t index = 0) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = 2 * h.headerBlocks; n < h.blockCount; ++n)
      if (frame(n).kind == kind && (kind == tambril::BlockKind::kData || frame(n).aux1 == index)) out.push_back(n);
    return out;
  }
  void swapBlocks(std::uint32_t a, std::uint32_t b) {
    std::swap_ranges(block(a), block(a) + bs, block(b));
  }
  // Writes a u32 into the header blob of both copies, each re-sealed.
  void patchHeader(std::size_t offset, std::uint32_t value) {
    const std::size_t payload = tambril::PayloadBytes(bs);
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
      const std::uint32_t n = copy * h.headerBlocks + static_cast<std::uint32_t>(offset / payload);
      tambril::PutU32(block(n) + tambril::kBlockHeaderSize + offset % payload, value);
      seal(n);
    }
  }
  void save(const std::string& path) const { WriteFile(path, bytes); }
};

class SalvageCases : public RebuildFixture {
 protected:
  using Verified = VerifyOutcome;
  Verified Verify(const std::string& table) {
    Verified out = LibrarySession::Verify(table);
    EXPECT_EQ(out.result, 0);
    return out;
  }

  static bool Has(const std::vector<std::string>& rows, const std::string& text) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
  }

  // A fresh damaged table: rows records, damaged by `harm`.
  std::string Damaged(int rows, const std::function<void(TableFile&)>& harm, std::set<Bytes>* before) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string t = MakeTable("t.db", rows);
    if (before) {
      before->clear();
      for (const Bytes& r : Records(t)) before->insert(r);
    }
    TableFile f(t);
    harm(f);
    f.save(t);
    return t;
  }

  std::set<Bytes> After(const std::string& t) {
    std::set<Bytes> out;
    for (const Bytes& r : Records(t)) out.insert(r);
    return out;
  }
};

// A few bytes garbled inside one record cost that record alone: it leaves the
// table for the problem table, every other record of its block stays, and
// verify names the record.
TEST_F(SalvageCases, AGarbledRecordCostsThatRecordAlone) {
  std::set<Bytes> before;
  Bytes victim;
  const std::string t = Damaged(200, [&](TableFile& f) {
    std::uint8_t* r = f.slot(f.data(2), 3) + 1;
    victim.assign(r, r + f.layout.recordSize);
    for (std::size_t i = 20; i < 28; ++i) r[i] ^= 0xA5;  // inside Name
  }, &before);
  const Verified v = Verify(t);
  EXPECT_EQ(v.level, 1);
  EXPECT_TRUE(Has(v.rows, "fails its own check")) << v.rows.front();
  // The rest of the block and the chain after it are checked; the indexes
  // agree with every record that proves itself, and their entries for the
  // damaged one say so.
  for (const std::string& r : v.rows)
    if (r.rfind("index:", 0) == 0) {
      EXPECT_NE(r.find("names a record that fails its own check"), std::string::npos) << r;
    }
  EXPECT_FALSE(Has(v.rows, "cannot be followed"));

  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  std::set<Bytes> expected = before;
  expected.erase(victim);
  EXPECT_EQ(After(t), expected);
  EXPECT_EQ(report.problems, 1u);
  EXPECT_EQ(Count(RunFile("PROBLEM.DB")), 1u);
  EXPECT_TRUE(Has(ErrorRows(), "slot 3: the record fails its own check")) << ErrorRows().front();
}

// Any bit of a data block's frame (magic, kind, size, count, number, table
// identifier, links, reserved bytes) flipped: the block fails its checksum,
// and every record in it still passes its own check and comes back. So it
// does when the block was sealed again after the change, whatever its frame
// then says it is.
TEST_F(SalvageCases, NoBitOfADataBlocksFrameLosesARecord) {
  std::set<Bytes> before;
  for (const bool sealed : {false, true})
  for (std::size_t bit = 0; bit < tambril::kBlockHeaderSize * 8; ++bit) {
    SCOPED_TRACE("frame bit " + std::to_string(bit) + (sealed ? ", sealed again" : ""));
    const std::string t = Damaged(40, [&](TableFile& f) {
      f.block(f.data(1))[bit / 8] ^= 1u << (bit % 8);
      if (sealed) f.seal(f.data(1));
    }, &before);
    ravlin::RebuildReport report;
    if (sealed) {
      ASSERT_EQ(Rebuild(t, report), nex::kOk);
      EXPECT_EQ(After(t), before);
      EXPECT_EQ(report.problems + report.keyViolations, 0u);
      continue;
    }
    EXPECT_GE(Verify(t).level, 1);
    ASSERT_EQ(Rebuild(t, report), nex::kOk);
    EXPECT_EQ(After(t), before);
    EXPECT_EQ(report.problems + report.keyViolations, 0u);
    EXPECT_FALSE(ErrorRows().empty());
  }
}

// Damage that leaves every record's bytes as they were: verify rates it
// level 1, and the rebuild keeps every record and reports what it repaired.
TEST_F(SalvageCases, StructuralDamageIsRepairedAndReported) {
  using K = tambril::BlockKind;
  struct Case {
    const char* what;
    std::function<void(TableFile&)> harm;
  } cases[] = {
      {"two data blocks swapped", [](TableFile& f) { f.swapBlocks(f.data(1), f.data(4)); }},
      {"a data block swapped with an index leaf",
       [](TableFile& f) { f.swapBlocks(f.data(2), f.blocksOf(K::kLeaf).front()); }},
      {"a misdirected index write",
       [](TableFile& f) {
         const auto leaves = f.blocksOf(K::kLeaf);
         std::copy(f.block(leaves[0]), f.block(leaves[0]) + f.bs, f.block(leaves[1]));
       }},
      {"the data chain loops", [](TableFile& f) { f.setNext(f.data(5), f.data(2)); }},
      {"the data chain is cut short", [](TableFile& f) { f.setNext(f.data(3), 0); }},
      {"an index child points at the root",
       [](TableFile& f) {
         const std::uint32_t root = f.h.trees[0].root;
         tambril::PutU32(f.block(root) + tambril::kBlockHeaderSize + tambril::LeafEntryBytes(
                             tambril::KeyBytes(f.h.structure, tambril::AllIndexes(f.h.structure)[0])),
                         root);
         f.seal(root);
       }},
      {"the leaf chain loops",
       [](TableFile& f) {
         const auto leaves = f.blocksOf(K::kLeaf);
         f.setNext(leaves.back(), leaves.front());
       }},
      {"a wrong first data block in both header copies", [](TableFile& f) { f.patchHeader(60, f.data(3)); }},
      {"a wrong next autoincrement value in both header copies", [](TableFile& f) { f.patchHeader(40, 2); }},
      {"a foreign block 0",
       [](TableFile& f) {
         tambril::TableHeader other = f.h;
         other.tableId ^= 0x5A5A5A5A5A5A5A5Aull;
         other.structure.fields[2].name = "Other";
         Bytes copy;
         tambril::EncodeHeaderCopy(other, 0, copy);
         std::copy(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(f.bs), f.bytes.begin());
       }},
      {"header copy 1 missing, copy 0 sound",
       [](TableFile& f) {
         std::fill(f.block(f.h.headerBlocks), f.block(2 * f.h.headerBlocks), std::uint8_t{0});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<Bytes> before;
    const std::string t = Damaged(200, c.harm, &before);
    const Verified v = Verify(t);
    EXPECT_EQ(v.level, 1) << (v.rows.empty() ? "no rows" : v.rows.front());
    ravlin::RebuildReport report;
    ASSERT_EQ(Rebuild(t, report), nex::kOk);
    EXPECT_EQ(After(t), before);
    EXPECT_EQ(nex::Table(t).structure().fields[2].name, "Name");
    EXPECT_TRUE(Has(ErrorRows(), "repaired: ")) << (ErrorRows().empty() ? "no rows" : ErrorRows().front());
  }
}

// An indexed value changed in a record and the block re-sealed: verify and
// the rebuild report both values. A record that still passes its own check
// (the change was written with it) keeps its value in the table; one that
// fails it goes to the problem table for review.
TEST_F(SalvageCases, AnIndexedValueThatDisagreesWithItsIndexIsReportedWithBothValues) {
  for (const bool recordCheckRewritten : {false, true}) {
    SCOPED_TRACE(recordCheckRewritten ? "record check rewritten" : "record check left");
    std::set<Bytes> before;
    Bytes changed, original;
    std::string city;
    const std::string t = Damaged(200, [&](TableFile& f) {
      const std::uint32_t n = f.data(1);
      std::uint8_t* s = f.slot(n, 2);
      std::uint8_t* r = s + 1;
      original.assign(r, r + f.layout.recordSize);
      std::uint8_t* value = r + f.layout.offsets[3];
      city = reinterpret_cast<const char*>(value);
      value[0] = 'X';
      changed.assign(r, r + f.layout.recordSize);
      if (recordCheckRewritten)
        tambril::PutU32(r + f.layout.recordSize,
                        tambril::RecordCheck(r, f.layout.recordSize, f.h.tableId, n, 2));
      f.seal(n);
    }, &before);
    const std::string both =
        "City = \"X" + city.substr(1) + "\", the index entry that names it says City = \"" + city + "\"";
    const Verified v = Verify(t);
    EXPECT_EQ(v.level, 1);
    EXPECT_TRUE(Has(v.rows, both)) << v.rows.front();

    ravlin::RebuildReport report;
    ASSERT_EQ(Rebuild(t, report), nex::kOk);
    EXPECT_TRUE(Has(ErrorRows(), both));
    std::set<Bytes> expected = before;
    expected.erase(original);
    if (recordCheckRewritten) {
      expected.insert(changed);
      EXPECT_EQ(report.problems, 0u);
    } else {
      EXPECT_EQ(report.problems, 1u);
    }
    EXPECT_EQ(After(t), expected);
  }
}

// Many index entries changed, each leaf re-sealed so that only the entries
// tell: verify names every changed entry with both values, and the rebuild
// keeps every record.
TEST_F(SalvageCases, EveryChangedIndexEntryIsNamedWithBothValues) {
  std::set<Bytes> before;
  std::size_t changed = 0;
  const std::string t = Damaged(2000, [&](TableFile& f) {
    const std::vector<tambril::Index> indexes = tambril::AllIndexes(f.h.structure);
    const auto city = std::find_if(indexes.begin(), indexes.end(), [&](const tambril::Index& x) {
      return x.fields.size() == 1 && f.h.structure.fields[x.fields[0]].name == "City";
    });
    ASSERT_NE(city, indexes.end());
    const std::size_t entry = tambril::LeafEntryBytes(tambril::KeyBytes(f.h.structure, *city));
    const auto x = static_cast<std::uint8_t>(city - indexes.begin());
    for (const std::uint32_t n : f.blocksOf(tambril::BlockKind::kLeaf, x)) {
      for (std::size_t j = 0; j < f.frame(n).count; j += 3) {
        f.block(n)[tambril::kBlockHeaderSize + j * entry + 1] = '#';  // the value's first byte
        ++changed;
      }
      f.seal(n);
    }
  }, &before);
  ASSERT_GT(changed, 500u);
  const Verified v = Verify(t);
  EXPECT_EQ(v.level, 1);
  const auto named = std::count_if(v.rows.begin(), v.rows.end(), [](const std::string& r) {
    return r.find("the index entry that names it says City = \"#") != std::string::npos;
  });
  EXPECT_EQ(static_cast<std::size_t>(named), changed);

  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_EQ(After(t), before);
}

// A data block written again at another place (a misdirected write) and the
// file then cut inside the block itself: its records come back once, from
// the sound copy, never a second time from the cut one.
TEST_F(SalvageCases, ACutBlockWithASoundCopyElsewhereGivesItsRecordsOnce) {
  std::set<Bytes> before;
  std::set<Bytes> overwritten;
  std::size_t cut = 0;
  const std::string t = Damaged(120, [&](TableFile& f) {
    const std::uint32_t target = f.data(1), copied = f.data(4);
    for (std::size_t i = 0; i < tambril::SlotsPerDataBlock(f.bs, f.layout.recordSize, f.h.tableLevel); ++i) {
      const std::uint8_t* s = f.slot(target, i);
      if (s[0] == tambril::kSlotLive) overwritten.emplace(s + 1, s + 1 + f.layout.recordSize);
    }
    std::copy(f.block(copied), f.block(copied) + f.bs, f.block(target));
    cut = static_cast<std::size_t>(copied) * f.bs + f.bs / 2;
  }, &before);
  std::filesystem::resize_file(t, cut);
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_EQ(report.keyViolations, 0u);
  for (const Bytes& r : After(t)) EXPECT_TRUE(before.count(r) && !overwritten.count(r));
  EXPECT_TRUE(Has(ErrorRows(), "a sound copy of it was taken from block"));
}

// The side tables' reason field takes the room a slot leaves, record check
// included: a record that nearly fills its block still gets them written.
TEST_F(SalvageCases, SideTablesFitBesideARecordThatNearlyFillsItsBlock) {
  tambril::cli::StructureSpec form;
  form.fields = {"A:alpha(255):key", "B:alpha(255)", "C:alpha(255)", "D:alpha(100)"};
  form.blockSize = 1024;
  const std::string t = Make("t.db", form, {{"a", "b", "c", "d"}, {"e", "f", "g", "h"}});
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_EQ(report.kept, 2u);
  EXPECT_EQ(Count(RunFile("PROBLEM.DB")), 0u);
}

// Tables of the previous level (no record checks) are still read, verified
// and rebuilt; the rebuild writes the current level. A damaged block of such
// a table gives its records that still decode to review, as before.
TEST_F(SalvageCases, TablesOfThePreviousLevelAreVerifiedAndRebuiltToTheCurrentOne) {
  std::set<Bytes> before;
  std::string t = Damaged(200, [](TableFile&) {}, &before);
  damage::WriteAsLevel1(t);
  ASSERT_EQ(tambril::TableReader(t).header().tableLevel, 1);
  EXPECT_EQ(After(t), before);
  const Verified v = Verify(t);
  EXPECT_EQ(v.level, 0) << (v.rows.empty() ? "" : v.rows.front());
  ASSERT_EQ(RebuildViaLibrary(t), 0);
  EXPECT_EQ(tambril::TableReader(t).header().tableLevel, tambril::kTableLevel);
  EXPECT_EQ(After(t), before);
  EXPECT_EQ(Verify(t).level, 0);

  t = Damaged(200, [](TableFile&) {}, &before);
  damage::WriteAsLevel1(t);
  damage::FlipByte(t, damage::BlockRole::kData);
  EXPECT_EQ(Verify(t).level, 1);
  ravlin::RebuildReport report;
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_GT(report.problems, 0u);
  EXPECT_EQ(report.kept + report.problems, report.salvaged);
  for (const Bytes& r : After(t)) EXPECT_TRUE(before.count(r));
  EXPECT_TRUE(Has(ErrorRows(), "data block fails its checksum: ")) << ErrorRows().front();

  // Data blocks whose frames are overwritten or changed (and sealed again):
  // their records cannot prove themselves, but the data chain names them, so
  // those that still decode go to review, as for a block that fails its
  // checksum. The chain goes on through the links of such a block's frame.
  struct Harm {
    const char* what;
    std::function<void(TableFile&)> harm;
  } const harms[] = {
      {"a frame zeroed",
       [](TableFile& f) { std::fill(f.block(f.data(3)), f.block(f.data(3)) + tambril::kBlockHeaderSize, 0); }},
      {"three kinds changed, sealed again",
       [](TableFile& f) {
         const std::uint32_t blocks[] = {f.data(2), f.data(3), f.data(4)};
         for (const std::uint32_t n : blocks) {
           f.block(n)[4] = static_cast<std::uint8_t>(tambril::BlockKind::kLeaf);
           f.seal(n);
         }
       }},
      {"a block's own number made another's, sealed again",
       [](TableFile& f) {
         tambril::PutU32(f.block(f.data(3)) + 8, f.data(1));
         f.seal(f.data(3));
       }},
  };
  for (const Harm& h : harms) {
    SCOPED_TRACE(h.what);
    t = Damaged(200, [](TableFile&) {}, &before);
    damage::WriteAsLevel1(t);
    {
      TableFile f(t);
      h.harm(f);
      f.save(t);
    }
    ASSERT_EQ(Rebuild(t, report), nex::kOk);
    EXPECT_GT(report.problems, 0u);
    EXPECT_EQ(report.kept + report.problems, before.size());
    EXPECT_EQ(Count(RunFile("PROBLEM.DB")), report.problems);
  }

  // A data block's link pointed at an index leaf: the chain does not go
  // through the leaf, and nothing is reported lost.
  t = Damaged(200, [](TableFile&) {}, &before);
  damage::WriteAsLevel1(t);
  {
    TableFile f(t);
    f.setNext(f.data(2), f.blocksOf(tambril::BlockKind::kLeaf).front());
    f.save(t);
  }
  ASSERT_EQ(Rebuild(t, report), nex::kOk);
  EXPECT_EQ(After(t), before);
  EXPECT_FALSE(Has(ErrorRows(), "lost")) << ErrorRows().front();

  // Both header copies lost: the data blocks themselves say which level's
  // slots they hold.
  t = Damaged(200, [](TableFile&) {}, &before);
  damage::WriteAsLevel1(t);
  std::filesystem::copy_file(t, path("sound.db"));
  damage::DestroyHeaders(t);
  ASSERT_EQ(Rebuild(t, report, path("sound.db")), nex::kOk);
  EXPECT_EQ(After(t), before);
}

}  // namespace
}  // namespace mendwell::testing
