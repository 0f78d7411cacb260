/*
 * Test helpers that load a table file whole, change chosen bytes in memory and write it back. Each
 * returns a sentence saying what it changed. The private Table finds the header to learn the
 * structure, record layout and block size, and addresses blocks and record slots. Some helpers
 * then reseal, so the checksums and record checks match the damage and only deeper checks can find
 * it. FlipByte, ZeroBlock, CopyBlockOver and DestroyHeaders do not reseal. Truncate and NotATable
 * work on the file directly. A table lacking what a helper needs makes it throw
 * std::runtime_error.
 */
#include "tests/support/damage.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tambril/block.h"
#include "tambril/btree.h"
#include "tambril/coding.h"
#include "tambril/header.h"
#include "tambril/value.h"

namespace mendwell::testing::damage {

using namespace tambril;

namespace {

// Throws if the file cannot be opened; otherwise returns every byte.
std::vector<std::uint8_t> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot read");
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file; a failure is only seen after the write, through the stream state.
void Store(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error(path + ": cannot write");
}

// All bytes are loaded, so every change is made in memory and nothing reaches disk until save().
struct Table {
  std::string path;
  std::vector<std::uint8_t> bytes;
  TableHeader header;
  RecordLayout layout;
  std::size_t bs = 0;

  // Throws when FindHeader finds no header copy.
  explicit Table(const std::string& p) : path(p), bytes(Load(p)) {
    auto found = FindHeader(bytes.data(), bytes.size(), nullptr);
    if (!found) throw std::runtime_error(path + ": not a readable table");
    header = found->header;
    layout = LayoutOf(header.structure.fields);
    bs = header.structure.blockSize;
  }
  // Block n starts at byte n * bs.
  std::uint8_t* block(std::uint32_t n) { return bytes.data() + n * bs; }
  BlockHeader blockHeader(std::uint32_t n) {
    BlockHeader bh;
    DecodeBlockHeader(block(n), &bh);
    return bh;
  }
  // For the header role the answer is block 0, which holds header copy 0. Other roles search past
  // both header copies (2 * headerBlocks blocks) for the first block of that kind. Any role other
  // than data or leaf means interior.
  std::uint32_t first(BlockRole role) {
    if (role == BlockRole::kHeader) return 0;
    const BlockKind kind = role == BlockRole::kData ? BlockKind::kData
                           : role == BlockRole::kIndexLeaf ? BlockKind::kLeaf
                                                           : BlockKind::kInterior;
    for (std::uint32_t n = 2 * header.headerBlocks; n < header.blockCount; ++n)
      if (blockHeader(n).kind == kind) return n;
    throw std::runtime_error(path + ": has no block of the kind to damage");
  }
  std::size_t slots() const { return SlotsPerDataBlock(bs, layout.recordSize, header.tableLevel); }
  // A slot starts after the block header at i times the slot size for this level. Byte 0 of the
  // slot is its live mark, and the record begins at byte 1.
  std::uint8_t* slot(std::uint32_t dataBlock, std::size_t i) {
    return block(dataBlock) + kBlockHeaderSize + i * SlotBytes(layout.recordSize, header.tableLevel);
  }
  void reseal(std::uint32_t n) { SealBlock(block(n), bs); }
  // Re-seals a data block as a writer would have written it: every live
  // record's own check and then the block.
  void resealRecords(std::uint32_t n) {
    // Only levels with record checks store one. Each live slot gets a check placed right after its
    // record bytes, computed from those bytes, the table id, the block number and the slot index.
    if (HasRecordChecks(header.tableLevel))
      for (std::size_t i = 0; i < slots(); ++i)
        if (std::uint8_t* s = slot(n, i); s[0] == kSlotLive)
          PutU32(s + 1 + layout.recordSize,
                 RecordCheck(s + 1, layout.recordSize, header.tableId, n, static_cast<std::uint32_t>(i)));
    // The block seal comes last because the record checks it covers were just rewritten.
    reseal(n);
  }
  void save() { Store(path, bytes); }
};

std::string Where(std::uint32_t block, std::size_t byte) {
  return "block " + std::to_string(block) + ", byte " + std::to_string(byte);
}

}  // namespace

// With no reseal, the block fails its checksum. For kHeader this damages header copy 0.
std::string FlipByte(const std::string& path, BlockRole role) {
  Table t(path);
  const std::uint32_t n = t.first(role);
  // The offset is the same for every role: 40 bytes into the payload.
  const std::size_t at = kBlockHeaderSize + 40;  // inside the payload: a header entry, a slot or an index entry
  t.block(n)[at] ^= 0x20;
  t.save();
  return "flipped a bit at " + Where(n, at);
}

std::string ZeroBlock(const std::string& path, BlockRole role) {
  Table t(path);
  const std::uint32_t n = t.first(role);
  std::memset(t.block(n), 0, t.bs);
  t.save();
  return "zeroed block " + std::to_string(n);
}

// The second data block becomes an exact copy of the first, so its seal is intact but it carries
// the first one's block number.
std::string CopyBlockOver(const std::string& path) {
  Table t(path);
  if (t.header.dataBlocks < 2) throw std::runtime_error(path + ": needs two data blocks");
  std::memcpy(t.block(t.header.firstData + 1), t.block(t.header.firstData), t.bs);
  t.save();
  return "copied block " + std::to_string(t.header.firstData) + " over block " + std::to_string(t.header.firstData + 1);
}

// The kept length is made odd, so it is never a whole number of blocks: 10240 bytes at 0.6 gives
// 6144 | 1 = 6145. The file is loaded only to learn its size.
std::string Truncate(const std::string& path, double keepFraction) {
  std::vector<std::uint8_t> bytes = Load(path);
  const auto keep = static_cast<std::size_t>(static_cast<double>(bytes.size()) * keepFraction) | 1u;
  if (::truncate(path.c_str(), static_cast<off_t>(keep)) != 0) throw std::runtime_error(path + ": cannot truncate");
  return "cut the file from " + std::to_string(bytes.size()) + " to " + std::to_string(keep) + " bytes";
}

// The first record of the first data block is used, and the loop stops at the first field it
// manages to make invalid. In the verify fixture's table, Id and Seq are neither logical, date nor
// alpha, so Name (alpha(20), present) gets a terminator at byte 18 and 'Z' at byte 19.
std::string InvalidFieldValue(const std::string& path) {
  Table t(path);
  const std::uint32_t n = t.first(BlockRole::kData);
  std::uint8_t* record = t.slot(n, 0) + 1;
  const auto& fields = t.header.structure.fields;
  std::string what;
  for (std::size_t f = 0; f < fields.size() && what.empty(); ++f) {
    std::uint8_t* v = record + t.layout.offsets[f];
    switch (fields[f].type) {
      case FieldType::kLogical:
        SetFieldPresent(record, f, true);
        v[0] = 7;
        what = "logical 7 in field \"" + fields[f].name + "\"";
        break;
      case FieldType::kDate:
        SetFieldPresent(record, f, true);
        PutU32(v, static_cast<std::uint32_t>(kMaxDay + 10));
        what = "a date past 9999-12-31 in field \"" + fields[f].name + "\"";
        break;
      case FieldType::kAlpha:
        if (fields[f].size >= 3 && FieldPresent(record, f)) {
          v[fields[f].size - 1] = 'Z';
          v[fields[f].size - 2] = 0;
          what = "bytes after the end of the text in field \"" + fields[f].name + "\"";
        }
        break;
      default:
        break;
    }
  }
  // The fallback sets the presence bit whose index equals the field count.
  if (what.empty()) {
    if (fields.size() % 8 == 0) throw std::runtime_error(path + ": no field to give an invalid value");
    SetFieldPresent(record, fields.size(), true);
    what = "a presence bit past the last field";
  }
  // Resealing hides the change from the record and block checks, so only the value rules can find
  // it.
  t.resealRecords(n);
  t.save();
  return what + " of the first record of block " + std::to_string(n);
}

// The target is the last unique index that is not primary; failing that, the first entry of
// AllIndexes when the table has key fields. In the fixture that is ByCode. The index blocks are
// left as they were.
std::string DuplicateUniqueKey(const std::string& path) {
  Table t(path);
  const TableStructure& s = t.header.structure;
  const Index* target = nullptr;
  std::vector<Index> all = AllIndexes(s);
  for (const Index& x : all)
    if (x.unique && !x.primary) target = &x;
  if (!target && s.keyFields) target = &all.front();
  if (!target) throw std::runtime_error(path + ": has no unique index");
  if (t.header.recordCount < 2) throw std::runtime_error(path + ": needs two records");
  const std::uint32_t n = t.header.firstData;
  const std::size_t slots = t.slots();
  std::uint8_t* a = t.slot(n, 0) + 1;
  // With one slot per block, the second record is slot 0 of the next block, and that block is
  // resealed too.
  std::uint8_t* b = slots > 1 ? t.slot(n, 1) + 1 : t.slot(n + 1, 0) + 1;
  for (auto f : target->fields) {
    std::memcpy(b + t.layout.offsets[f], a + t.layout.offsets[f], StorageWidth(s.fields[f]));
    SetFieldPresent(b, f, FieldPresent(a, f));
  }
  t.resealRecords(n);
  if (slots == 1) t.resealRecords(n + 1);
  t.save();
  return "gave the second record the first record's " +
         (target->primary ? std::string("primary key") : "key in unique index \"" + target->name + "\"");
}

// The key is taken as the first keyFields fields. Records 1 and 3 duplicate record 0's key, and
// record 5 loses field 0, so keys are neither unique nor all present.
std::string UnorderKeys(const std::string& path) {
  Table t(path);
  const TableStructure& s = t.header.structure;
  if (!s.keyFields) throw std::runtime_error(path + ": has no primary key");
  const std::uint32_t n = t.header.firstData;
  if (t.slots() < 6 || t.blockHeader(n).count < 6) throw std::runtime_error(path + ": the first data block holds too few records");
  auto giveKey = [&](std::size_t from, std::size_t to) {
    const std::uint8_t* a = t.slot(n, from) + 1;
    std::uint8_t* b = t.slot(n, to) + 1;
    for (std::uint16_t f = 0; f < s.keyFields; ++f) {
      std::memcpy(b + t.layout.offsets[f], a + t.layout.offsets[f], StorageWidth(s.fields[f]));
      SetFieldPresent(b, f, FieldPresent(a, f));
    }
  };
  giveKey(0, 1);
  giveKey(0, 3);
  std::uint8_t* r = t.slot(n, 5) + 1;
  std::memset(r + t.layout.offsets[0], 0, StorageWidth(s.fields[0]));
  SetFieldPresent(r, 0, false);
  t.resealRecords(n);
  t.save();
  return "gave records 1 and 3 of block " + std::to_string(n) + " the primary key of record 0, and record 5 none";
}

std::string RemoveIndexEntry(const std::string& path) {
  Table t(path);
  const std::uint32_t n = t.first(BlockRole::kIndexLeaf);
  std::uint8_t* b = t.block(n);
  // The entry count is read and written at bytes 6 and 7 of the block.
  const std::uint16_t count = GetU16(b + 6);
  if (count < 2) throw std::runtime_error(path + ": the first leaf has too few entries");
  const BlockHeader bh = t.blockHeader(n);
  // aux1 in the leaf's header selects the index in AllIndexes order, which fixes the entry width.
  const Index index = AllIndexes(t.header.structure).at(bh.aux1);
  const std::size_t entry = LeafEntryBytes(KeyBytes(t.header.structure, index));
  // Remove the last entry so that no separator above names it.
  std::memset(b + kBlockHeaderSize + (count - 1u) * entry, 0, entry);
  PutU16(b + 6, static_cast<std::uint16_t>(count - 1));
  t.reseal(n);
  t.save();
  return "removed the last entry of index leaf block " + std::to_string(n);
}

std::string DestroyHeaders(const std::string& path) {
  Table t(path);
  // Both copies sit at the start of the file, headerBlocks blocks each.
  std::memset(t.bytes.data(), 0, 2 * t.header.headerBlocks * t.bs);
  t.save();
  return "zeroed both header copies (blocks 0 to " + std::to_string(2 * t.header.headerBlocks - 1) + ")";
}

// Only tables at kRecordCheckLevel qualify. Each slot keeps the first level-1 slot size of its
// bytes, so the bytes after them, including the record check, are dropped. The slots are packed
// into a zeroed payload and the block is resealed.
std::string WriteAsLevel1(const std::string& path) {
  Table t(path);
  if (t.header.tableLevel != kRecordCheckLevel) throw std::runtime_error(path + ": not a table with record checks");
  const std::size_t from = SlotBytes(t.layout.recordSize, t.header.tableLevel);
  const std::size_t to = SlotBytes(t.layout.recordSize, 1);
  std::vector<std::uint8_t> payload(PayloadBytes(t.bs));
  for (std::uint32_t n = 2 * t.header.headerBlocks; n < t.header.blockCount; ++n) {
    if (t.blockHeader(n).kind != BlockKind::kData) continue;
    std::uint8_t* p = t.block(n) + kBlockHeaderSize;
    std::fill(payload.begin(), payload.end(), std::uint8_t{0});
    for (std::size_t i = 0; i < t.slots(); ++i) std::memcpy(payload.data() + i * to, p + i * from, to);
    std::memcpy(p, payload.data(), payload.size());
    t.reseal(n);
  }
  // Both header copies are encoded anew at level 1 and written over the start of the file.
  TableHeader h = t.header;
  h.tableLevel = 1;
  std::vector<std::uint8_t> copies;
  EncodeHeaderCopy(h, 0, copies);
  EncodeHeaderCopy(h, 1, copies);
  std::copy(copies.begin(), copies.end(), t.bytes.begin());
  t.save();
  return "rewrote the table at level 1";
}

// The file is replaced without reading it, so this works on any path.
std::string NotATable(const std::string& path) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "This file was overwritten by a word processor. ";
  Store(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  return "replaced the file with " + std::to_string(text.size()) + " bytes of text";
}

}  // namespace mendwell::testing::damage
