#include "tambril/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tambril/block.h"
#include "tambril/btree.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/value.h"

namespace tambril {

std::vector<std::uint32_t> TreeLevels(std::uint64_t entries, std::size_t keyBytes, std::size_t blockSize) {
  std::vector<std::uint32_t> levels;
  if (entries == 0) return levels;
  const std::uint64_t leafCap = PayloadBytes(blockSize) / LeafEntryBytes(keyBytes);
  const std::uint64_t innerCap = PayloadBytes(blockSize) / InteriorEntryBytes(keyBytes);
  std::uint64_t nodes = (entries + leafCap - 1) / leafCap;
  levels.push_back(static_cast<std::uint32_t>(nodes));
  while (nodes > 1) {
    nodes = (nodes + innerCap - 1) / innerCap;
    levels.push_back(static_cast<std::uint32_t>(nodes));
  }
  return levels;
}

std::uint64_t NewTableId() {
  std::random_device rd;
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return id;
}

namespace {

class BlockStream {
 public:
  BlockStream(NewFile& file, const TableHeader& h)
      : file_(file), h_(h), bs_(h.structure.blockSize), block_(bs_) {}

  // Starts the next block of the file; returns its payload.
  std::uint8_t* begin(BlockHeader bh) {
    std::memset(block_.data(), 0, bs_);
    bh.sizeShift = BlockSizeShift(h_.structure.blockSize);
    bh.tableId = h_.tableId;
    header_ = bh;
    return block_.data() + kBlockHeaderSize;
  }
  void end(std::uint16_t count) {
    header_.count = count;
    EncodeBlockHeader(header_, block_.data());
    SealBlock(block_.data(), bs_);
    file_.write(block_.data(), bs_);
  }

 private:
  NewFile& file_;
  const TableHeader& h_;
  std::size_t bs_;
  std::vector<std::uint8_t> block_;
  BlockHeader header_;
};

// Orders entries by their bytes. Sorting (8-byte prefix, position) pairs keeps
// most comparisons to one integer compare; ties fall back to the rest of the
// entry, which ends in the locator, so no two entries are equal.
void SortEntries(const std::vector<std::uint8_t>& entries, std::size_t entryBytes, std::vector<std::uint32_t>& order) {
  const std::size_t n = order.size();
  const std::uint8_t* base = entries.data();
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(base + a * entryBytes, base + b * entryBytes, entryBytes) < 0;
  };
  if (std::is_sorted(order.begin(), order.end(), less)) return;
  struct Item {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::vector<Item> items(n);
  const std::size_t prefixBytes = std::min<std::size_t>(8, entryBytes);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t p = 0;
    for (std::size_t b = 0; b < prefixBytes; ++b) p = (p << 8) | base[i * entryBytes + b];
    items[i] = {p << (8 * (8 - prefixBytes)), static_cast<std::uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [&](const Item& x, const Item& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    return std::memcmp(base + x.at * entryBytes + prefixBytes, base + y.at * entryBytes + prefixBytes,
                       entryBytes - prefixBytes) < 0;
  });
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].at;
}

void WriteTree(BlockStream& out, const TableStructure& s, const RecordLayout& layout, const RecordSet& records,
               std::size_t slots, std::uint32_t firstData, const TreePlan& plan, std::uint8_t indexNumber) {
  const std::size_t n = records.count();
  if (n == 0) return;
  const std::size_t kb = plan.keyBytes;
  const std::size_t entryBytes = LeafEntryBytes(kb);
  std::vector<std::uint8_t> entries(n * entryBytes);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = entries.data() + i * entryBytes;
    EncodeIndexKey(s, layout, plan.index, records.at(i), e);
    PutLocator(e + kb, firstData + static_cast<std::uint32_t>(i / slots), static_cast<std::uint16_t>(i % slots));
  }
  // Records arrive in primary-key order, so the primary index needs no sort.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (!plan.index.primary) SortEntries(entries, entryBytes, order);
  const std::size_t bs = s.blockSize;
  // Level by level; `firsts` holds the first entry of each node of the level
  // below, which becomes that node's separator in its parent.
  std::vector<std::uint32_t> childFirst;  // index into `order` (leaves) of each node's first entry
  std::uint32_t blockNo = plan.firstBlock;
  const std::size_t leafCap = PayloadBytes(bs) / entryBytes;
  const std::uint32_t leaves = plan.levels[0];
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
    BlockHeader bh;
    bh.kind = BlockKind::kLeaf;
    bh.number = blockNo;
    bh.prev = leaf ? blockNo - 1 : 0;
    bh.next = leaf + 1 < leaves ? blockNo + 1 : 0;
    bh.aux1 = indexNumber;
    std::uint8_t* p = out.begin(bh);
    const std::size_t from = leaf * leafCap;
    const std::size_t to = std::min(n, from + leafCap);
    for (std::size_t i = from; i < to; ++i)
      std::memcpy(p + (i - from) * entryBytes, entries.data() + order[i] * entryBytes, entryBytes);
    out.end(static_cast<std::uint16_t>(to - from));
    childFirst.push_back(order[from]);
    ++blockNo;
  }
  const std::size_t innerBytes = InteriorEntryBytes(kb);
  const std::size_t innerCap = PayloadBytes(bs) / innerBytes;
  std::uint32_t childBase = plan.firstBlock;
  for (std::size_t level = 1; level < plan.levels.size(); ++level) {
    const std::uint32_t nodes = plan.levels[level];
    std::vector<std::uint32_t> nextFirst;
    const std::uint32_t levelBase = blockNo;
    for (std::uint32_t node = 0; node < nodes; ++node) {
      BlockHeader bh;
      bh.kind = BlockKind::kInterior;
      bh.number = blockNo;
      bh.prev = node ? blockNo - 1 : 0;
      bh.next = node + 1 < nodes ? blockNo + 1 : 0;
      bh.aux1 = indexNumber;
      bh.aux2 = static_cast<std::uint8_t>(level);
      std::uint8_t* p = out.begin(bh);
      const std::size_t from = node * innerCap;
      const std::size_t to = std::min(childFirst.size(), from + innerCap);
      for (std::size_t c = from; c < to; ++c) {
        std::uint8_t* e = p + (c - from) * innerBytes;
        std::memcpy(e, entries.data() + childFirst[c] * entryBytes, entryBytes);
        PutU32(e + entryBytes, childBase + static_cast<std::uint32_t>(c));
      }
      out.end(static_cast<std::uint16_t>(to - from));
      nextFirst.push_back(childFirst[from]);
      ++blockNo;
    }
    childFirst.swap(nextFirst);
    childBase = levelBase;
  }
}

}  // namespace

TablePlan PlanTable(const std::string& target, const TableStructure& s, std::uint64_t records,
                    std::uint64_t tableId, std::uint32_t nextAutoInc) {
  ValidateStructure(s);
  const std::size_t bs = s.blockSize;
  const std::size_t slots = SlotsPerDataBlock(bs, LayoutOf(s.fields).recordSize);
  if (nextAutoInc < 1 || nextAutoInc > 0x80000000u)
    throw Error(ErrorKind::kInvalidArgument, target + ": next autoincrement value must be 1..2147483648");
  if (records > 0xFFFFFFFFull) throw Error(ErrorKind::kInvalidArgument, target + ": too many records for one table");

  TablePlan plan;
  TableHeader& h = plan.header;
  h.structure = s;
  h.tableId = tableId ? tableId : NewTableId();
  h.headerBlocks = HeaderBlocksPerCopy(s);
  h.recordCount = records;
  h.nextAutoInc = nextAutoInc;
  std::uint64_t next = 2ull * h.headerBlocks;
  h.dataBlocks = static_cast<std::uint32_t>((records + slots - 1) / slots);
  if (h.dataBlocks) {
    h.firstData = static_cast<std::uint32_t>(next);
    h.lastData = static_cast<std::uint32_t>(next + h.dataBlocks - 1);
  }
  next += h.dataBlocks;
  for (const Index& x : AllIndexes(s)) {
    TreePlan tree;
    tree.index = x;
    tree.keyBytes = KeyBytes(s, x);
    tree.levels = TreeLevels(records, tree.keyBytes, bs);
    tree.firstBlock = static_cast<std::uint32_t>(next);
    IndexTree t;
    for (auto nodes : tree.levels) t.blocks += nodes;
    if (t.blocks) {
      t.height = static_cast<std::uint16_t>(tree.levels.size());
      t.firstLeaf = tree.firstBlock;
      t.root = tree.firstBlock + t.blocks - 1;
      t.entries = records;
    }
    next += t.blocks;
    h.trees.push_back(t);
    plan.trees.push_back(std::move(tree));
  }
  if (next > 0xFFFFFFFFull) throw Error(ErrorKind::kInvalidArgument, target + ": the table would exceed 2^32 blocks");
  h.blockCount = static_cast<std::uint32_t>(next);
  return plan;
}

void WriteTable(const std::string& path, const TableStructure& s, const RecordSet& records,
                const WriteOptions& options) {
  const RecordLayout layout = LayoutOf(s.fields);
  if (records.recordSize() != layout.recordSize)
    throw Error(ErrorKind::kInvalidArgument, path + ": records are not of the table's record size");
  const std::uint64_t n = records.count();
  const TablePlan plan = PlanTable(path, s, n, options.tableId, options.nextAutoInc);
  const TableHeader& h = plan.header;
  const std::vector<TreePlan>& plans = plan.trees;
  const std::size_t slots = SlotsPerDataBlock(s.blockSize, layout.recordSize);

  NewFile file(path, options.replaceExisting ? Replace::kExisting : Replace::kNever);
  std::vector<std::uint8_t> headerBlocks;
  EncodeHeaderCopy(h, 0, headerBlocks);
  EncodeHeaderCopy(h, 1, headerBlocks);
  file.write(headerBlocks.data(), headerBlocks.size());

  BlockStream out(file, h);
  for (std::uint32_t d = 0; d < h.dataBlocks; ++d) {
    BlockHeader bh;
    bh.kind = BlockKind::kData;
    bh.number = h.firstData + d;
    bh.prev = d ? bh.number - 1 : 0;
    bh.next = d + 1 < h.dataBlocks ? bh.number + 1 : 0;
    std::uint8_t* p = out.begin(bh);
    const std::uint64_t from = static_cast<std::uint64_t>(d) * slots;
    const std::uint64_t to = std::min<std::uint64_t>(n, from + slots);
    for (std::uint64_t i = from; i < to; ++i) {
      std::uint8_t* slot = p + (i - from) * (layout.recordSize + 1u);
      slot[0] = kSlotLive;
      std::memcpy(slot + 1, records.at(i), layout.recordSize);
    }
    out.end(static_cast<std::uint16_t>(to - from));
  }
  for (std::size_t i = 0; i < plans.size(); ++i)
    WriteTree(out, s, layout, records, slots, h.firstData, plans[i], static_cast<std::uint8_t>(i));
  try {
    file.commit();
  } catch (const Error&) {
    // Only the folder's sync after the rename failed. A new table (nothing
    // stood there) is taken back, so the failed call leaves nothing; a
    // replacement cannot be, and the error says the new table is in place.
    if (file.committed() && !options.replaceExisting) ::unlink(path.c_str());
    throw;
  }
}

}  // namespace tambril
