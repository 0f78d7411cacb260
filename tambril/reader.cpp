/*
 * Reads a table file through a checked header, then walks blocks on demand. Every block goes
 * through block(), which checks that it lies in range, passes its checksum and is the block its
 * link expects. scan() follows the data chain from the header's first data block. lookup()
 * descends one index tree and resolves the leaf's locator into a data slot. Every failure goes
 * through corrupt(), which first reports a file that could not be read as an I/O error rather than
 * as table damage.
 */
#include "tambril/reader.h"

#include <cstring>

#include "tambril/block.h"
#include "tambril/btree.h"
#include "tambril/coding.h"
#include "tambril/error.h"

namespace tambril {

TableReader::TableReader(const std::string& path) : file_(path) {
  std::vector<std::string> problems;
  auto found = FindHeader(file_, &problems);
  // Rules out a read failure first, so a file cut short is never reported as "not a table" or as a
  // newer table.
  if (!found) checkReadable(true);  // a header that could not be read is no proof of "not a table"
  if (!found) {
    // A readable level other than ours is a newer table, not a broken one.
    for (const auto& p : problems)
      if (p.find(tambril::kNewerLevel) != std::string::npos)
        throw Error(ErrorKind::kUnsupported, path + ": " + p);
    std::string why = problems.empty() ? "no header" : problems.front();
    throw Error(ErrorKind::kNotATable, path + ": not a readable table (" + why + ")");
  }
  header_ = std::move(found->header);
  copy_ = found->copy;
  headerProblems_ = std::move(found->problems);
  layout_ = LayoutOf(header_.structure.fields);
  checkReadable();
  // Widened to 64 bits before multiplying, so a large block count times the block size does not
  // wrap around.
  const std::uint64_t expected = static_cast<std::uint64_t>(header_.blockCount) * header_.structure.blockSize;
  if (file_.size() < expected)
    corrupt("the file is " + std::to_string(file_.size()) + " bytes, shorter than its " +
            std::to_string(header_.blockCount) + " blocks");
}

void TableReader::checkReadable(bool thorough) const {
  // The light check only asks whether a page read failed; the thorough one also asks the system
  // whether the file shrank.
  if (thorough ? file_.changed() : !file_.unreadable().empty())
    throw Error(ErrorKind::kIo, file_.path() + ": part of the file could not be read while it was read (another "
                                               "program cut it short, or the device failed); nothing was read from it");
}

void TableReader::corrupt(const std::string& what) const {
  // Without this first step, zeros read in place of lost pages would be reported as corruption.
  checkReadable(true);  // damage seen in zeros that stand for unreadable pages is no damage of the table
  throw Error(ErrorKind::kCorruption, file_.path() + ": " + what);
}

const std::uint8_t* TableReader::block(std::uint32_t n, BlockKind kind, const char* what,
                                       std::vector<std::uint8_t>& buffer) const {
  const std::size_t bs = header_.structure.blockSize;
  // Blocks below 2 * headerBlocks hold the header, so no link may point there.
  if (n < 2 * header_.headerBlocks || n >= header_.blockCount)
    corrupt(std::string(what) + " link to block " + std::to_string(n) + " points outside the table");
  buffer.resize(bs);
  file_.readAround(static_cast<std::uint64_t>(n) * bs, buffer.data(), bs);
  const std::uint8_t* b = buffer.data();
  BlockHeader bh;
  if (!DecodeBlockHeader(b, &bh) || !ChecksumHolds(b, bs))
    corrupt("block " + std::to_string(n) + " (" + what + ") fails its checksum");
  // A sound checksum alone is not enough: a link to a valid block of the wrong kind, number or
  // table is also refused.
  if (bh.kind != kind || bh.number != n || bh.tableId != header_.tableId)
    corrupt("block " + std::to_string(n) + " is not the " + what + " block it should be");
  checkReadable();
  return b;
}

void TableReader::scan(const std::function<bool(const std::uint8_t*)>& visit) const {
  const std::size_t slots = SlotsPerDataBlock(header_.structure.blockSize, layout_.recordSize, header_.tableLevel);
  const std::size_t slotBytes = SlotBytes(layout_.recordSize, header_.tableLevel);
  std::uint32_t n = header_.firstData;
  std::uint64_t seen = 0;
  // The visitor may call lookup(), which reads into a buffer of its own, so `b` here stays valid.
  std::vector<std::uint8_t> buffer;  // its own: a visitor may look records up
  for (std::uint32_t visited = 0; n != 0; ++visited) {
    // Caps the walk at the header's block count, so a chain that loops back on itself ends in an
    // error instead of running forever.
    if (visited >= header_.dataBlocks) corrupt("the data chain is longer than its block count");
    const std::uint8_t* b = block(n, BlockKind::kData, "data", buffer);
    const std::uint8_t* slot = b + kBlockHeaderSize;
    for (std::size_t i = 0; i < slots; ++i, slot += slotBytes) {
      if (slot[0] != kSlotLive) continue;
      ++seen;
      if (!visit(slot + 1)) return;
    }
    // The next data block's number sits at byte 20 of the block; zero ends the chain.
    n = GetU32(b + 20);
  }
  // Reached only when the chain was walked to its end; a visitor that stops early skips the record
  // count check.
  checkReadable(true);
  if (seen != header_.recordCount)
    corrupt("the data blocks hold " + std::to_string(seen) + " records, the header says " +
            std::to_string(header_.recordCount));
}

RecordSet TableReader::readAll() const {
  RecordSet out(layout_.recordSize);
  out.reserve(header_.recordCount);
  scan([&](const std::uint8_t* r) {
    out.append(r);
    return true;
  });
  return out;
}

std::optional<std::vector<std::uint8_t>> TableReader::lookup(std::size_t indexNumber, const std::uint8_t* key) const {
  const std::vector<Index> indexes = AllIndexes(header_.structure);
  if (indexNumber >= indexes.size()) throw Error(ErrorKind::kInvalidArgument, "no index number " + std::to_string(indexNumber));
  const IndexTree& t = header_.trees[indexNumber];
  // A height of zero means an empty tree: no key can be found in it.
  if (t.height == 0) return std::nullopt;
  std::vector<std::uint8_t> buffer;  // each call its own
  const std::size_t kb = KeyBytes(header_.structure, indexes[indexNumber]);
  const std::size_t leafBytes = LeafEntryBytes(kb);
  const std::size_t innerBytes = InteriorEntryBytes(kb);
  std::uint32_t n = t.root;
  for (std::uint16_t level = t.height; level > 1; --level) {
    const std::uint8_t* b = block(n, BlockKind::kInterior, "index", buffer);
    const std::uint16_t count = GetU16(b + 6);
    if (count == 0 || count * innerBytes > PayloadBytes(header_.structure.blockSize)) corrupt("block " + std::to_string(n) + " has a bad entry count");
    // The last child whose first key is below the key (ties go left, where the
    // first entry with an equal key may sit).
    std::size_t lo = 0, hi = count;
    // For example, with entry keys 10, 20, 30 and a key of 20: mid=1 is not below the key, so hi=1
    // and lo stays 0. The search goes down the child of 10, because a 20 may also end that child.
    while (hi - lo > 1) {
      std::size_t mid = (lo + hi) / 2;
      if (std::memcmp(b + kBlockHeaderSize + mid * innerBytes, key, kb) < 0) lo = mid;
      else hi = mid;
    }
    // An interior entry is a leaf-sized entry (key and locator) followed by the child's block
    // number.
    n = GetU32(b + kBlockHeaderSize + lo * innerBytes + leafBytes);
  }
  // Walk right along the leaves: the first equal key may sit in the next leaf.
  for (std::uint32_t hops = 0; n != 0 && hops <= t.blocks; ++hops) {
    const std::uint8_t* b = block(n, BlockKind::kLeaf, "index", buffer);
    const std::uint16_t count = GetU16(b + 6);
    if (count * leafBytes > PayloadBytes(header_.structure.blockSize)) corrupt("block " + std::to_string(n) + " has a bad entry count");
    std::size_t lo = 0, hi = count;
    // Lower bound: lo ends on the first entry not below the key, or on count when every entry is
    // below it.
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (std::memcmp(b + kBlockHeaderSize + mid * leafBytes, key, kb) < 0) lo = mid + 1;
      else hi = mid;
    }
    if (lo < count) {
      const std::uint8_t* e = b + kBlockHeaderSize + lo * leafBytes;
      if (std::memcmp(e, key, kb) != 0) return std::nullopt;
      // The locator is decoded before block() below reuses `buffer`, which overwrites the leaf
      // that `e` points into.
      const std::uint32_t db = LocatorBlock(e + kb);
      const std::uint16_t slot = LocatorSlot(e + kb);
      const std::uint8_t* d = block(db, BlockKind::kData, "data", buffer);
      if (slot >= SlotsPerDataBlock(header_.structure.blockSize, layout_.recordSize, header_.tableLevel))
        corrupt("an index entry names a slot past the block's end");
      const std::uint8_t* s = d + kBlockHeaderSize + slot * SlotBytes(layout_.recordSize, header_.tableLevel);
      if (s[0] != kSlotLive) corrupt("an index entry names an empty slot in block " + std::to_string(db));
      // The record is copied out of `buffer`, so it outlives this call's block reads.
      std::vector<std::uint8_t> record(s + 1, s + 1 + layout_.recordSize);
      checkReadable();
      return record;
    }
    n = GetU32(b + 20);
  }
  return std::nullopt;
}

}  // namespace tambril
