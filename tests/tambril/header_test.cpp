// The table header through real files: a rich structure round trips, either
// copy alone describes the table, and a header that is sealed but wrong is
// still refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_test_support.h"
#include "nex/password.h"
#include "nex/table.h"
#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/header.h"
#include "tambril/reader.h"
#include "tambril/writer.h"

namespace {

using format_test::Bytes;
using format_test::F;
using format_test::Stored;
using tambril::FieldType;
using tambril::TableStructure;

// A distinctive identifier that Write stores in every table and ExpectRoundTrip reads back;
// ForeignCopy0 alters it to fake another table's header.
constexpr std::uint64_t kTableId = 0x0123456789ABCDEFull;

// Every field type, a two-field key, unique and non-unique secondary indexes,
// checks with each kind of bound, references and real password hashes.
TableStructure Rich() {
  // Eleven fields with one of each field type listed; field numbers used below are zero-based
  // positions in this list.
  TableStructure s;
  s.fields = {F("region", FieldType::kAlpha, 12), F("seq", FieldType::kShort),   F("serial", FieldType::kLong),
              F("ticket", FieldType::kAutoInc),    F("weight", FieldType::kNumber), F("price", FieldType::kMoney),
              F("day", FieldType::kDate),          F("at", FieldType::kTime),       F("stamp", FieldType::kTimestamp),
              F("paid", FieldType::kLogical),      F("tag", FieldType::kBytes, 8)};
  // The first two fields, region and seq, form the primary key.
  s.keyFields = 2;
  // The third member is true for bySerial and false for byDayPrice, the unique and non-unique
  // secondary indexes; byDayPrice keys on day then price, fields 6 and 5.
  s.indexes = {{"bySerial", false, true, {2}}, {"byDayPrice", false, false, {6, 5}}};
  tambril::ValidityCheck weight;
  weight.field = 4;
  weight.required = true;
  tambril::ValidityCheck price;
  price.field = 5;
  // Stored turns the text into the field's stored bytes, so the bounds have the width the field
  // needs.
  price.minimum = Stored(s.fields[5], "0");
  price.maximum = Stored(s.fields[5], "1000");
  price.defaultValue = Stored(s.fields[5], "9.99");
  tambril::ValidityCheck day;
  day.field = 6;
  day.minimum = Stored(s.fields[6], "2000-01-01");
  tambril::ValidityCheck paid;
  paid.field = 9;
  paid.defaultValue = Stored(s.fields[9], "false");
  tambril::ValidityCheck tag;
  tag.field = 10;
  tag.maximum = Stored(s.fields[10], "ff");
  s.checks = {weight, price, day, paid, tag};
  s.references = {{"toRegion", {0}, "regions.db", {"name"}},
                  {"toPair", {0, 1}, "/data/" + std::string(200, 'p') + ".db", {"region", "seq"}}};
  // Hashing is slow on purpose: once per run is enough.
  static const std::string readerHash = nex::HashPassword("open sesame");
  // Each password gets its own hash, which lets the rich round trip test tell the two apart after
  // reading.
  static const std::string clerkHash = nex::HashPassword("clerk's own");
  // Rights are bit flags: the reader may only read, while the clerk may read, insert and update.
  s.auxPasswords = {{"reader", tambril::kRightRead, readerHash},
                    {"clerk", tambril::kRightRead | tambril::kRightInsert | tambril::kRightUpdate, clerkHash}};
  // Block size, code page and restructure version are set here so the round trip also covers them.
  s.blockSize = 2048;
  s.codePage = 1252;
  s.restructureVersion = 3;
  return s;
}

// Rows at the edges of their types: the smallest short, the largest long, a leap day, times at
// both ends of the day. The third row leaves paid and tag empty. The ticket values 1 to 3 stay
// below the nextAutoInc of 4 that Write stores.
const std::vector<std::vector<std::string>> kRichRows = {
    {"east", "1", "100", "1", "2.5", "10.00", "2024-02-29", "08:30:00", "2024-02-29 08:30:00", "true", "0a0b"},
    {"east", "2", "-7", "2", "-1e-5", "0.05", "2000-01-01", "23:59:59", "9999-12-31 23:59:59", "false", "ff"},
    {"west", "-32768", "2147483647", "3", "0", "1000", "9999-12-31", "00:00:00", "0001-01-01 00:00:00", "", ""},
};

// A plain keyed table: its header fits one block per copy.
TableStructure Small() {
  TableStructure s;
  s.fields = {F("id", FieldType::kLong), F("name", FieldType::kAlpha, 20)};
  s.keyFields = 1;
  s.indexes = {{"byName", false, true, {1}}};
  return s;
}

const std::vector<std::vector<std::string>> kSmallRows = {{"1", "one"}, {"2", "two"}, {"3", "three"}};

// Many checks at 1024-byte blocks: a header of several blocks per copy.
TableStructure Wide() {
  // A block size of 1024 with nineteen checked fields pushes the header past one block per copy;
  // the HeaderOfManyBlocks test asserts this.
  TableStructure s;
  s.blockSize = 1024;
  s.fields.push_back(F("id", FieldType::kLong));
  for (int i = 1; i <= 19; ++i) {
    s.fields.push_back(F("n" + std::to_string(i), FieldType::kNumber));
    tambril::ValidityCheck c;
    // Field 0 is id, so check i goes to field ni, which is also field number i.
    c.field = static_cast<std::uint16_t>(i);
    c.minimum = Stored(s.fields.back(), "-1000");
    c.maximum = Stored(s.fields.back(), "1000");
    c.defaultValue = Stored(s.fields.back(), std::to_string(i));
    s.checks.push_back(c);
  }
  s.keyFields = 1;
  return s;
}

std::vector<std::vector<std::string>> WideRows() {
  std::vector<std::vector<std::string>> rows;
  for (int r = 1; r <= 30; ++r) {
    std::vector<std::string> row = {std::to_string(r)};
    // Values stay inside the checks' range of -1000 to 1000; for example r=1 and i=1 give 1 % 997
    // - 400 = -399, stored as "-399.25".
    for (int i = 1; i <= 19; ++i) row.push_back(std::to_string(r * i % 997 - 400) + ".25");
    rows.push_back(row);
  }
  return rows;
}

// Everything that was written, for comparison against what is read back.
struct Written {
  std::string path;
  TableStructure structure;
  tambril::RecordSet records;
  // The header size per copy is worked out from the structure before the file exists, so tests can
  // compare it with what the reader finds.
  std::uint32_t headerBlocks = 0;
};

Written Write(const format_test::TempDir& dir, const TableStructure& s,
              const std::vector<std::vector<std::string>>& rows) {
  // The records are built here and kept, so reading them back can be compared byte for byte.
  Written w{dir.file("t.db"), s, format_test::Records(s, rows), tambril::HeaderBlocksPerCopy(s)};
  tambril::WriteOptions options;
  options.tableId = kTableId;
  // Checked as 4 by ExpectRoundTrip and just above the largest ticket in kRichRows.
  options.nextAutoInc = 4;
  tambril::WriteTable(w.path, s, w.records, options);
  return w;
}

// Sizes and counts are asserted first, so the byte comparison never reads past either record.
void ExpectSameRecords(const tambril::RecordSet& a, const tambril::RecordSet& b) {
  ASSERT_EQ(a.recordSize(), b.recordSize());
  ASSERT_EQ(a.count(), b.count());
  for (std::size_t i = 0; i < a.count(); ++i)
    EXPECT_EQ(Bytes(a.at(i), a.at(i) + a.recordSize()), Bytes(b.at(i), b.at(i) + b.recordSize())) << "record " << i;
}

// Checks a clean file: the reader picks header copy 0 and reports no problems. It finds one tree
// per index that AllIndexes lists, each with one entry per record. The records and the blocks must
// also come back as written.
void ExpectRoundTrip(const Written& w) {
  tambril::TableReader reader(w.path);
  const tambril::TableHeader& h = reader.header();
  format_test::ExpectSameStructure(reader.structure(), w.structure);
  EXPECT_EQ(h.tableLevel, tambril::kTableLevel);
  EXPECT_EQ(h.tableId, kTableId);
  EXPECT_EQ(h.nextAutoInc, 4u);
  EXPECT_EQ(h.recordCount, w.records.count());
  EXPECT_EQ(h.headerBlocks, w.headerBlocks);
  EXPECT_EQ(reader.headerCopy(), 0u);
  EXPECT_TRUE(reader.headerProblems().empty());
  const auto indexes = tambril::AllIndexes(w.structure);
  ASSERT_EQ(h.trees.size(), indexes.size());
  for (const auto& t : h.trees) {
    EXPECT_EQ(t.entries, w.records.count());
    EXPECT_GE(t.height, 1u);
  }
  ExpectSameRecords(reader.readAll(), w.records);
  format_test::ExpectSoundBlocks(w.path, h);
}

TEST(HeaderRoundTrip, RichStructureThroughAFile) {
  format_test::TempDir dir;
  const Written w = Write(dir, Rich(), kRichRows);
  // The rich structure needs more than one header block per copy, so this test covers a header
  // spread over several blocks.
  ASSERT_GT(w.headerBlocks, 1u);
  ExpectRoundTrip(w);
  // The stored hashes still verify their passwords.
  tambril::TableReader reader(w.path);
  EXPECT_TRUE(nex::PasswordMatches(reader.structure().auxPasswords[0].hash, "open sesame"));
  EXPECT_TRUE(nex::PasswordMatches(reader.structure().auxPasswords[1].hash, "clerk's own"));
  // A hash does not match the other user's password.
  EXPECT_FALSE(nex::PasswordMatches(reader.structure().auxPasswords[1].hash, "open sesame"));
}

TEST(HeaderRoundTrip, SmallStructureFitsOneBlock) {
  format_test::TempDir dir;
  const Written w = Write(dir, Small(), kSmallRows);
  // Small must fit in one block per copy, which gives HeaderDamage its one-block case.
  ASSERT_EQ(w.headerBlocks, 1u);
  ExpectRoundTrip(w);
}

TEST(HeaderRoundTrip, HeaderOfManyBlocksAtTheSmallestBlockSize) {
  format_test::TempDir dir;
  const Written w = Write(dir, Wide(), WideRows());
  ASSERT_GT(w.headerBlocks, 1u);
  // The test takes 984 blob bytes per 1024-byte block and rounds up; a blob of 2000 bytes, for
  // example, gives (2000 + 983) / 984 = 3 blocks.
  EXPECT_EQ(w.headerBlocks, (tambril::HeaderBlobSize(w.structure) + 983) / 984);
  ExpectRoundTrip(w);
}

TEST(HeaderRoundTrip, BlobEncodeDecodeInMemory) {
  tambril::TableHeader h;
  h.structure = Rich();
  h.tableId = kTableId;
  h.headerBlocks = tambril::HeaderBlocksPerCopy(h.structure);
  // Only the two header copies are counted in blockCount, since this blob is never written to a
  // file.
  h.blockCount = 2 * h.headerBlocks;
  h.nextAutoInc = 77;
  // One empty tree per index, as a written header has.
  h.trees.resize(tambril::AllIndexes(h.structure).size());
  const Bytes blob = tambril::EncodeHeaderBlob(h);
  ASSERT_EQ(blob.size(), tambril::HeaderBlobSize(h.structure));
  tambril::TableHeader back;
  // A nullopt result means the decode succeeded; any other value is the refusal.
  ASSERT_EQ(tambril::DecodeHeaderBlob(blob.data(), blob.size(), &back), std::nullopt);
  format_test::ExpectSameStructure(back.structure, h.structure);
  EXPECT_EQ(back.nextAutoInc, 77u);
  EXPECT_EQ(back.blockCount, h.blockCount);
  // A blob cut short is refused, not read past its end.
  EXPECT_NE(tambril::DecodeHeaderBlob(blob.data(), blob.size() - 1, &back), std::nullopt);
  EXPECT_NE(tambril::DecodeHeaderBlob(blob.data(), 100, &back), std::nullopt);
}

// Writes a 16-bit value at `offset` of the blob in the given header copies and
// re-seals the blocks, so the change passes every checksum.
void PatchBlob(Bytes& file, std::size_t bs, std::uint32_t h, std::size_t offset, std::uint16_t value,
               const std::vector<std::uint32_t>& copies = {0, 1}) {
  // The blob runs across the payload of each block; for a 1024-byte block the test above takes 984
  // payload bytes.
  const std::size_t payload = tambril::PayloadBytes(bs);
  for (std::uint32_t copy : copies) {
    // Copy c starts at block c * h. For example, with 984 payload bytes, offset 1000 lands in the
    // blob's second block at payload byte 16.
    std::uint8_t* block = file.data() + (copy * h + offset / payload) * bs;
    tambril::PutU16(block + tambril::kBlockHeaderSize + offset % payload, value);
    // The block is sealed again after the change, so the checksum holds and only the header's
    // content check can catch the change.
    tambril::SealBlock(block, bs);
  }
}

// Flips one byte inside each of the given blocks.
void Flip(Bytes& file, std::size_t bs, const std::vector<std::uint32_t>& blocks) {
  // XOR with a nonzero byte always changes the byte. The change sits in the middle of the block,
  // away from both ends.
  for (std::uint32_t b : blocks) file[b * bs + bs / 2] ^= 0x5A;
}

// Makes header copy 0 a sound copy of another table's header (another
// table identifier), as when block 0 of another file was written here.
void ForeignCopy0(Bytes& file, std::size_t bs, std::uint32_t) {
  tambril::TableHeader h;
  // A false result is taken as a successful read of copy 0.
  ASSERT_FALSE(tambril::ReadHeaderCopy(file.data(), file.size(), static_cast<std::uint32_t>(bs), 0, &h));
  // Every bit pattern changes under this XOR, so the identifier no longer matches the table's
  // blocks.
  h.tableId ^= 0x5A5A5A5A5A5A5A5Aull;
  Bytes copy;
  // The copy is encoded and sealed as a whole, so it passes its own checks and must be caught
  // against the rest of the file.
  tambril::EncodeHeaderCopy(h, 0, copy);
  // The copy goes over the start of the file, where header copy 0 lives.
  std::copy(copy.begin(), copy.end(), file.begin());
}

// Damage to header copies, at a table with one header block per copy and at
// one with several. Either sound copy alone describes the table; a copy that
// cannot be used, or that disagrees with copy 0, is reported.
struct Damage {
  std::string what;
  // Damages a file given its block size and the number of header blocks per copy, h; copy 1 takes
  // blocks h to 2h-1.
  void (*apply)(Bytes& file, std::size_t bs, std::uint32_t h);
  int copyUsed;         // -1: the table cannot be read
  std::string problem;  // a fragment of the first problem; empty: none reported
};

// Each case names which copy must be used, or -1 if none can be. Block h-1 is the last block of
// copy 0, and blocks h and 2h-1 are the first and last of copy 1.
const std::vector<Damage> kDamage = {
    {"no damage", [](Bytes&, std::size_t, std::uint32_t) {}, 0, ""},
    {"copy 0 first block", [](Bytes& f, std::size_t bs, std::uint32_t) { Flip(f, bs, {0}); }, 1, "header copy 0"},
    {"copy 0 last block", [](Bytes& f, std::size_t bs, std::uint32_t h) { Flip(f, bs, {h - 1}); }, 1,
     "header copy 0"},
    {"copy 1 first block", [](Bytes& f, std::size_t bs, std::uint32_t h) { Flip(f, bs, {h}); }, 0,
     "header copy 1"},
    {"copy 1 last block", [](Bytes& f, std::size_t bs, std::uint32_t h) { Flip(f, bs, {2 * h - 1}); }, 0,
     "header copy 1"},
    {"copy 1 sealed but naming another code page",
     [](Bytes& f, std::size_t bs, std::uint32_t h) { PatchBlob(f, bs, h, 10, 437, {1}); }, 0, "differs"},
    {"both copies", [](Bytes& f, std::size_t bs, std::uint32_t h) { Flip(f, bs, {0, 2 * h - 1}); }, -1, ""},
    {"copy 0 sound but another table's", ForeignCopy0, 1, "disagrees with the table's blocks"},
    {"copy 0 another table's, copy 1 lost",
     [](Bytes& f, std::size_t bs, std::uint32_t h) {
       // With copy 0 from another table and copy 1 damaged, neither copy can describe this table,
       // so opening must fail.
       ForeignCopy0(f, bs, h);
       Flip(f, bs, {h});
     },
     -1, ""},
};

class HeaderDamage : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter uses Rich, which has many header blocks; false uses Small, which has one.
  Written Make() { return GetParam() ? Write(dir_, Rich(), kRichRows) : Write(dir_, Small(), kSmallRows); }
  format_test::TempDir dir_;
};

// A file cut short right after header copy 0 still has its header.
TEST_P(HeaderDamage, CopyZeroAloneIsAHeader) {
  const Written w = Make();
  Bytes file = format_test::ReadFile(w.path);
  // Only header copy 0 remains; with one block per copy this leaves only block 0.
  file.resize(static_cast<std::size_t>(w.headerBlocks) * w.structure.blockSize);
  std::vector<std::string> problems;
  const auto found = tambril::FindHeader(file.data(), file.size(), &problems);
  ASSERT_TRUE(found.has_value()) << (problems.empty() ? "" : problems.front());
  EXPECT_EQ(found->copy, 0u);
  ASSERT_FALSE(found->problems.empty());
  // The missing copy 1 is reported first, but copy 0 is still used.
  EXPECT_NE(found->problems.front().find("header copy 1"), std::string::npos) << found->problems.front();
}

TEST_P(HeaderDamage, EitherCopyAloneDescribesTheTable) {
  const Written w = Make();
  // This ties the parameter to the real block count, so both the one-block and the many-block
  // layouts are tested.
  ASSERT_EQ(w.headerBlocks > 1, GetParam());
  // Each damage starts again from the undamaged bytes; no case sees the earlier ones.
  const Bytes pristine = format_test::ReadFile(w.path);
  const std::size_t bs = w.structure.blockSize;
  for (const auto& d : kDamage) {
    SCOPED_TRACE(d.what);
    Bytes file = pristine;
    d.apply(file, bs, w.headerBlocks);
    format_test::WriteFile(w.path, file);
    // Any case with no usable copy must make the reader throw kNotATable.
    if (d.copyUsed < 0) {
      try {
        tambril::TableReader reader(w.path);
        ADD_FAILURE() << "read a table with both header copies damaged";
      } catch (const tambril::Error& e) {
        EXPECT_EQ(e.kind(), tambril::ErrorKind::kNotATable) << e.what();
      }
      continue;
    }
    tambril::TableReader reader(w.path);
    EXPECT_EQ(reader.headerCopy(), static_cast<unsigned>(d.copyUsed));
    if (d.problem.empty()) {
      EXPECT_TRUE(reader.headerProblems().empty());
    } else {
      ASSERT_FALSE(reader.headerProblems().empty());
      EXPECT_NE(reader.headerProblems().front().find(d.problem), std::string::npos)
          << reader.headerProblems().front();
    }
    // Whichever copy is used, the structure and records must be the same as those written.
    format_test::ExpectSameStructure(reader.structure(), w.structure);
    ExpectSameRecords(reader.readAll(), w.records);

    // The nex layer must report the same header problems as the tambril reader.
    EXPECT_EQ(nex::Table(w.path).headerProblems(), reader.headerProblems());
    if (!d.problem.empty()) {
      // Writing over a damaged header would lose the evidence: appends wait for a repair.
      try {
        // An empty RecordSet is enough, because the append must be refused before any record is
        // written.
        nex::AppendRecords(w.path, tambril::RecordSet(reader.layout().recordSize));
        ADD_FAILURE() << "appended to a table with a damaged header copy";
      } catch (const nex::TableError& e) {
        EXPECT_EQ(e.code(), nex::kTableCorrupt) << e.what();
      }
      // The refused append must leave every byte of the damaged file unchanged.
      EXPECT_EQ(format_test::ReadFile(w.path), file);
    }
  }
}

// The instances are named after their layout, ManyBlocks or OneBlock, instead of after the
// parameter's value.
INSTANTIATE_TEST_SUITE_P(HeaderBlocks, HeaderDamage, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "ManyBlocks" : "OneBlock"; });

TEST(HeaderSealedButWrong, RefusedByKind) {
  struct Case {
    std::string what;
    std::size_t offset;
    std::uint16_t value;
    tambril::ErrorKind kind;
    std::string mention;
  };
  format_test::TempDir dir;
  // Small has one header block per copy, so each patch offset falls in block 0 of copy 0 and block
  // 1 of copy 1.
  const Written w = Write(dir, Small(), kSmallRows);
  const auto recordSize = tambril::LayoutOf(w.structure.fields).recordSize;
  // A newer level counts as unsupported, while level 0 or a wrong record size or key count counts
  // as not a table. Each message must name what is wrong.
  const std::vector<Case> cases = {
      {"a newer table level", 8, tambril::kTableLevel + 1, tambril::ErrorKind::kUnsupported,
       "table level " + std::to_string(tambril::kTableLevel + 1)},
      {"level zero is damage, not a newer level", 8, 0, tambril::ErrorKind::kNotATable, "table level 0"},
      {"record size off by one", 48, static_cast<std::uint16_t>(recordSize + 1), tambril::ErrorKind::kNotATable,
       "record size"},
      {"key fields beyond the primary index", 50, 3, tambril::ErrorKind::kNotATable, "primary index"},
  };
  const Bytes pristine = format_test::ReadFile(w.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = pristine;
    // PatchBlob writes both copies, so neither copy can serve as a fallback.
    PatchBlob(file, w.structure.blockSize, w.headerBlocks, c.offset, c.value);
    format_test::WriteFile(w.path, file);
    // Every header block must still pass its checksum, so each refusal must come from the header's
    // content.
    for (std::uint32_t b = 0; b < 2 * w.headerBlocks; ++b)
      ASSERT_TRUE(tambril::ChecksumHolds(file.data() + b * w.structure.blockSize, w.structure.blockSize));
    try {
      tambril::TableReader reader(w.path);
      ADD_FAILURE() << "read a table with a wrong header";
    } catch (const tambril::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
    }
  }
}

TEST(HeaderNotATable, FilesWithoutAHeader) {
  format_test::TempDir dir;
  const Written w = Write(dir, Small(), kSmallRows);
  Bytes noHeaders = format_test::ReadFile(w.path);
  // Only the two header copies are zeroed; the data blocks after them are left as written.
  std::fill(noHeaders.begin(), noHeaders.begin() + 2 * w.headerBlocks * w.structure.blockSize, 0);
  Bytes text(5000, 'x');
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a table with both header copies zeroed", noHeaders},
      {"an empty file", {}},
      {"a text file", text},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    // One path is reused and each file is written over it, so every case opens exactly the bytes
    // it names.
    const std::string path = dir.file("other.db");
    format_test::WriteFile(path, bytes);
    try {
      nex::Table table(path);
      ADD_FAILURE() << "opened";
    } catch (const nex::TableError& e) {
      // All three kinds of file, even an empty one, must be refused as not a table rather than
      // with another error.
      EXPECT_EQ(e.code(), nex::kNotATable) << e.what();
    }
  }
}

}  // namespace
