/*
 * Writes a new table file in one pass. PlanTable fixes, from the structure and the record count,
 * which block holds each header copy, each data block and each index tree, leaves first and root
 * last. TableStreamWriter writes both header copies at once, then takes records through add() in
 * strictly ascending primary-key order, packing them into data blocks gathered in memory. The
 * primary index's leaves are filled as records arrive and written ahead at their planned places.
 * Every other index's entries go through a pipe into external sorters. finish(), called once every
 * planned record is added, writes the last data block and then each tree's leaves and interior
 * levels.
 */
#include "tambril/table_writer.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "tambril/block.h"
#include "tambril/btree.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/large_memory.h"
#include "tambril/value.h"

namespace tambril {
namespace {

// The leaves written ahead at a time, and the data blocks.
constexpr std::size_t kLeavesAhead = std::size_t{1} << 20;
constexpr std::size_t kDataBatchBytes = std::size_t{1} << 20;

}  // namespace

// Counts nodes per level, leaves first: ceiling of entries over leaf capacity, then ceiling of
// nodes over interior capacity, until one node is left. For example, 1000 entries, 100 per leaf
// and 8 per interior node give {10, 2, 1}. A single leaf gives {1}, so the leaf is the root. Zero
// entries give no levels, so an empty table plans no index blocks.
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

// Joins two random_device draws into 64 bits and draws again on zero, because PlanTable reads a
// tableId of 0 as a request for a new one.
std::uint64_t NewTableId() {
  std::random_device rd;
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return id;
}

// Block numbers run in order: both header copies, the data blocks, then each index's tree. For
// example, 1 header block per copy, 250 records and 100 slots per block put data at blocks 2..4,
// so the first tree starts at 5.
TablePlan PlanTable(const std::string& target, const TableStructure& s, std::uint64_t records,
                    std::uint64_t tableId, std::uint32_t nextAutoInc) {
  ValidateStructure(s);
  const std::size_t bs = s.blockSize;
  const std::size_t slots = SlotsPerDataBlock(bs, LayoutOf(s.fields).recordSize, kTableLevel);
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
  // Ceiling division. With no records there are no data blocks, and firstData and lastData keep
  // their defaults.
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
      // The root is the tree's last block because the levels are written bottom up and the top
      // level always has one node.
      t.root = tree.firstBlock + t.blocks - 1;
      t.entries = records;
    }
    next += t.blocks;
    h.trees.push_back(t);
    plan.trees.push_back(std::move(tree));
  }
  // Block numbers are 32-bit throughout the header and the block chains.
  if (next > 0xFFFFFFFFull) throw Error(ErrorKind::kInvalidArgument, target + ": the table would exceed 2^32 blocks");
  h.blockCount = static_cast<std::uint32_t>(next);
  return plan;
}

// The headers are written here, so the output stands at the first data block when add() begins.
TableStreamWriter::TableStreamWriter(NewFile& out, const TableStructure& s, std::uint64_t records,
                                     std::uint64_t tableId, std::uint32_t nextAutoInc, std::size_t memoryBudget,
                                     const std::string& scratchDirectory, std::function<void()> onBlock)
    : out_(out), expected_(records), onBlock_(std::move(onBlock)) {
  TablePlan plan = PlanTable(out.target(), s, records, tableId, nextAutoInc);
  layout_ = LayoutOf(s.fields);
  bs_ = s.blockSize;
  slotBytes_ = SlotBytes(layout_.recordSize, kTableLevel);
  slots_ = SlotsPerDataBlock(bs_, layout_.recordSize, kTableLevel);
  header_ = std::move(plan.header);
  const auto sorted = static_cast<std::size_t>(
      std::count_if(plan.trees.begin(), plan.trees.end(), [](const TreePlan& t) { return !t.index.primary; }));
  // The memory budget is shared evenly among the sorted indexes. For example, 64 MiB over 4 gives
  // each sorter 16 MiB. The max guards the division when there are none.
  const std::size_t perIndex = memoryBudget / std::max<std::size_t>(1, sorted);
  for (TreePlan& p : plan.trees) {
    Tree tree;
    tree.index = std::move(p.index);
    tree.keyBytes = p.keyBytes;
    tree.levels = std::move(p.levels);
    tree.firstBlock = p.firstBlock;
    // Entries arrive with rising locators, so ordering by key alone, ties in
    // arrival order, orders them by whole entry.
    if (!tree.index.primary)
      tree.entries =
          std::make_unique<ExternalSorter>(LeafEntryBytes(tree.keyBytes), tree.keyBytes, perIndex, scratchDirectory);
    // Each key field is one presence byte followed by its stored value. presence keeps the offsets
    // of those bytes; for field widths 4 and 8 they are 0 and 5. writeTree uses them to treat a
    // key as complete only when every byte there is 1.
    std::uint16_t at = 0;
    for (const auto f : tree.index.fields) {
      tree.presence.push_back(at);
      at = static_cast<std::uint16_t>(at + 1 + StorageWidth(s.fields[f]));
    }
    tree.key.emplace(header_.structure, layout_, tree.index);
    trees_.push_back(std::move(tree));
  }
  // A record's entries in the sorted indexes, one after another, go to
  // their sorters on a thread of their own.
  std::vector<ExternalSorter*> sorters;
  // One pipe item holds one entry per sorted index, back to back in trees_ order. add() advances
  // its fed pointer in that same order.
  std::size_t fedBytes = 0;
  for (const Tree& tree : trees_)
    if (tree.entries) {
      sorters.push_back(tree.entries.get());
      fedBytes += tree.entries->itemBytes();
    }
  if (!sorters.empty())
    feeder_ = std::make_unique<ItemPipe>(fedBytes, [sorters](const std::uint8_t* p, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i)
        for (ExternalSorter* sorter : sorters) {
          sorter->add(p);
          p += sorter->itemBytes();
        }
    });

  std::vector<std::uint8_t> headerBlocks;
  EncodeHeaderCopy(header_, 0, headerBlocks);
  EncodeHeaderCopy(header_, 1, headerBlocks);
  out_.write(headerBlocks.data(), headerBlocks.size());
  block_.assign(bs_, 0);
  std::size_t entryBytes = 0;
  for (const Tree& tree : trees_) entryBytes = std::max(entryBytes, LeafEntryBytes(tree.keyBytes));
  entry_.assign(entryBytes, 0);
  // The batch holds at least one block, at most kDataBatchBytes worth, and never more than the
  // table's data blocks. With 4096-byte blocks the cap is 256; a 3-block table gets a batch of 3.
  const std::uint64_t batchBlocks =
      std::clamp<std::uint64_t>(header_.dataBlocks, 1, std::max<std::size_t>(1, kDataBatchBytes / bs_));
  ResizePrefaulted(batch_, static_cast<std::size_t>(batchBlocks) * bs_);
}

TableStreamWriter::~TableStreamWriter() = default;

// prev and next link neighbours in a chain of `length` consecutive block numbers, with 0 at both
// ends. For example, position 0 of 3 at block 10 gets prev 0 and next 11.
BlockHeader TableStreamWriter::headerFor(BlockKind kind, std::uint32_t number, std::uint32_t position,
                                         std::uint32_t length, std::uint8_t aux1, std::uint8_t aux2) const {
  BlockHeader bh;
  bh.kind = kind;
  bh.number = number;
  bh.prev = position ? number - 1 : 0;
  bh.next = position + 1 < length ? number + 1 : 0;
  bh.aux1 = aux1;
  bh.aux2 = aux2;
  bh.sizeShift = BlockSizeShift(header_.structure.blockSize);
  bh.tableId = header_.tableId;
  return bh;
}

std::uint8_t* TableStreamWriter::beginBlock(BlockKind kind, std::uint32_t number, std::uint32_t position,
                                            std::uint32_t length, std::uint8_t aux1, std::uint8_t aux2) {
  std::memset(block_.data(), 0, bs_);
  blockHeader_ = headerFor(kind, number, position, length, aux1, aux2);
  return block_.data() + kBlockHeaderSize;
}

// The count is set only here, since it is known only once the block is full or the chain ends.
void TableStreamWriter::seal(std::uint8_t* block, BlockHeader bh, std::uint16_t count) const {
  bh.count = count;
  EncodeBlockHeader(bh, block);
  SealBlock(block, bs_);
}

void TableStreamWriter::endBlock(std::uint16_t count) {
  seal(block_.data(), blockHeader_, count);
  out_.write(block_.data(), bs_);
  if (onBlock_) onBlock_();
}

void TableStreamWriter::endDataBlock() {
  // Data blocks are built in place inside the batch. Their numbers come from dataIndex_, so they
  // run consecutively from firstData.
  std::uint8_t* block = batch_.data() + batched_ * bs_;
  // The slots left empty, and what an earlier block of the batch left there.
  const std::size_t used = kBlockHeaderSize + static_cast<std::size_t>(dataCount_) * slotBytes_;
  std::memset(block, 0, kBlockHeaderSize);
  std::memset(block + used, 0, bs_ - used);
  seal(block, headerFor(BlockKind::kData, header_.firstData + dataIndex_, dataIndex_, header_.dataBlocks, 0, 0),
       dataCount_);
  dataCount_ = 0;
  ++dataIndex_;
  if (++batched_ * bs_ == batch_.size()) writeBatch();
  if (onBlock_) onBlock_();
}

void TableStreamWriter::writeBatch() {
  if (batched_ == 0) return;
  out_.write(batch_.data(), batched_ * bs_);
  batched_ = 0;
}

void TableStreamWriter::refuseDuplicate(const Tree& tree) const {
  throw Error(ErrorKind::kDuplicateKey, out_.target() + ": two records hold the same " +
                                            (tree.index.primary ? std::string("primary key")
                                                                : "key in the unique index \"" + tree.index.name + "\""));
}

// The leaf being filled is always the last bs_ bytes of leaves. Its first entry goes to childFirst
// as its separator for writeInterior.
void TableStreamWriter::sealLeaf(Tree& tree, std::uint8_t indexNumber) {
  std::uint8_t* block = tree.leaves.data() + tree.leaves.size() - bs_;
  seal(block,
       headerFor(BlockKind::kLeaf, tree.firstBlock + tree.leavesDone, tree.leavesDone, tree.levels[0], indexNumber, 0),
       tree.leafCount);
  const std::size_t entryBytes = LeafEntryBytes(tree.keyBytes);
  tree.childFirst.insert(tree.childFirst.end(), block + kBlockHeaderSize, block + kBlockHeaderSize + entryBytes);
  ++tree.leavesDone;
  tree.leafCount = 0;
  if (onBlock_) onBlock_();
  // The buffered leaves are written out before another leaf would take the buffer past
  // kLeavesAhead, or past one block if blocks are larger.
  if (tree.leaves.size() + bs_ > std::max(kLeavesAhead, bs_)) writeLeavesAhead(tree);
}

// The buffer holds only sealed leaves, the last `sealed` ones, so the first of them is block
// firstBlock + leavesDone - sealed. For example, firstBlock 50, 300 leaves done and 256 buffered
// go to blocks 94..349. writeAt places them there while data still streams sequentially.
void TableStreamWriter::writeLeavesAhead(Tree& tree) {
  if (tree.leaves.empty()) return;
  const std::uint64_t sealed = tree.leaves.size() / bs_;
  const std::uint64_t first = tree.firstBlock + tree.leavesDone - sealed;
  out_.writeAt(first * bs_, tree.leaves.data(), tree.leaves.size());
  tree.leaves.clear();
}

void TableStreamWriter::addInPlace(Tree& tree, std::uint8_t indexNumber, const std::uint8_t* entry) {
  const std::size_t entryBytes = LeafEntryBytes(tree.keyBytes);
  // A new leaf's space is added only when the previous one was sealed.
  if (tree.leafCount == 0) ResizePrefaulted(tree.leaves, tree.leaves.size() + bs_);
  std::uint8_t* block = tree.leaves.data() + tree.leaves.size() - bs_;
  std::memcpy(block + kBlockHeaderSize + tree.leafCount * entryBytes, entry, entryBytes);
  if (++tree.leafCount == PayloadBytes(bs_) / entryBytes) sealLeaf(tree, indexNumber);
}

// The block and slot are fixed before any index entry is made, so every entry's locator names the
// place this record lands in.
void TableStreamWriter::add(const std::uint8_t* record, const std::uint8_t* primaryKey) {
  if (added_ >= expected_) throw Error(ErrorKind::kInvalidArgument, out_.target() + ": more records than planned");
  const std::uint32_t blockNo = header_.firstData + dataIndex_;
  const auto slot = dataCount_;
  // The record's entries for sorted indexes are written straight into the pipe's item. The primary
  // entry uses the scratch entry_.
  std::uint8_t* fed = feeder_ ? feeder_->next() : nullptr;
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    Tree& tree = trees_[t];
    std::uint8_t* entry = entry_.data();
    if (tree.entries) {
      entry = fed;
      fed += LeafEntryBytes(tree.keyBytes);
    }
    // A caller may pass the primary key already encoded, skipping the encoding.
    if (tree.index.primary && primaryKey) std::memcpy(entry, primaryKey, tree.keyBytes);
    else tree.key->encode(record, entry);
    if (tree.index.primary) {
      // The data chain must hold the records in strictly ascending primary
      // key order; the primary index is then in order as it arrives.
      if (added_ > 0) {
        const int c = CompareBytes(lastPrimary_.data(), entry, tree.keyBytes);
        if (c == 0) refuseDuplicate(tree);
        if (c > 0) throw Error(ErrorKind::kInvalidArgument, out_.target() + ": records are not in primary-key order");
      }
      lastPrimary_.resize(tree.keyBytes);
      std::memcpy(lastPrimary_.data(), entry, tree.keyBytes);
    }
    PutLocator(entry + tree.keyBytes, blockNo, slot);
    if (!tree.entries) addInPlace(tree, static_cast<std::uint8_t>(t), entry);
  }
  // The slot holds a live mark, the record bytes, and a 4-byte check over the record, table id,
  // block and slot.
  std::uint8_t* s = batch_.data() + batched_ * bs_ + kBlockHeaderSize + slot * slotBytes_;
  s[0] = kSlotLive;
  std::memcpy(s + 1, record, layout_.recordSize);
  PutU32(s + 1 + layout_.recordSize, RecordCheck(record, layout_.recordSize, header_.tableId, blockNo, slot));
  ++added_;
  if (++dataCount_ == slots_) endDataBlock();
}

void TableStreamWriter::writeTree(Tree& tree, std::uint8_t indexNumber) {
  // The sorter is finished even for an empty table, before the early return.
  tree.entries->finish();
  if (expected_ == 0) return;
  const std::size_t kb = tree.keyBytes;
  const std::size_t entryBytes = LeafEntryBytes(kb);
  const std::size_t leafCap = PayloadBytes(bs_) / entryBytes;
  const std::uint32_t leaves = tree.levels[0];
  // The primary index's order was checked as the records came.
  const bool checkUnique = tree.index.unique && !tree.index.primary;
  auto complete = [&](const std::uint8_t* key) {
    return std::all_of(tree.presence.begin(), tree.presence.end(), [&](std::uint16_t at) { return key[at] == 1; });
  };
  // First entry of each node of the level below, the node's separator above.
  std::vector<std::uint8_t> childFirst;
  childFirst.reserve(static_cast<std::size_t>(leaves) * entryBytes);
  std::vector<std::uint8_t> previous(entryBytes);
  bool first = true;
  std::uint32_t blockNo = tree.firstBlock;
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
    std::uint8_t* p = beginBlock(BlockKind::kLeaf, blockNo, leaf, leaves, indexNumber);
    const std::size_t n = tree.entries->take(p, leafCap);
    for (std::size_t i = 0; checkUnique && i < n; ++i) {
      const std::uint8_t* e = p + i * entryBytes;
      if (!first && std::memcmp(previous.data(), e, kb) == 0 && complete(e)) refuseDuplicate(tree);
      std::memcpy(previous.data(), e, kb);
      first = false;
    }
    // Sorter entries ran out before the planned leaves were filled.
    if (n == 0) throw Error(ErrorKind::kInvalidArgument, out_.target() + ": fewer index entries than planned");
    childFirst.insert(childFirst.end(), p, p + entryBytes);
    endBlock(static_cast<std::uint16_t>(n));
    ++blockNo;
  }
  writeInterior(tree, indexNumber, blockNo, std::move(childFirst));
}

// The levels above the leaves, from the first entry of each leaf, starting
// at block `blockNo` (where write() stands).
void TableStreamWriter::writeInterior(Tree& tree, std::uint8_t indexNumber, std::uint32_t blockNo,
                                      std::vector<std::uint8_t> childFirst) {
  const std::size_t kb = tree.keyBytes;
  const std::size_t entryBytes = LeafEntryBytes(kb);
  const std::size_t innerBytes = InteriorEntryBytes(kb);
  const std::size_t innerCap = PayloadBytes(bs_) / innerBytes;
  std::uint32_t childBase = tree.firstBlock;
  for (std::size_t level = 1; level < tree.levels.size(); ++level) {
    const std::uint32_t nodes = tree.levels[level];
    const std::size_t children = childFirst.size() / entryBytes;
    std::vector<std::uint8_t> nextFirst;
    const std::uint32_t levelBase = blockNo;
    for (std::uint32_t node = 0; node < nodes; ++node) {
      std::uint8_t* p =
          beginBlock(BlockKind::kInterior, blockNo, node, nodes, indexNumber, static_cast<std::uint8_t>(level));
      const std::size_t from = node * innerCap;
      const std::size_t to = std::min(children, from + innerCap);
      for (std::size_t c = from; c < to; ++c) {
        std::uint8_t* e = p + (c - from) * innerBytes;
        std::memcpy(e, childFirst.data() + c * entryBytes, entryBytes);
        PutU32(e + entryBytes, childBase + static_cast<std::uint32_t>(c));
      }
      // A node's separator one level up is the first entry of its first child.
      nextFirst.insert(nextFirst.end(), childFirst.data() + from * entryBytes,
                       childFirst.data() + (from + 1) * entryBytes);
      endBlock(static_cast<std::uint16_t>(to - from));
      ++blockNo;
    }
    childFirst.swap(nextFirst);
    childBase = levelBase;
  }
}

void TableStreamWriter::finish() {
  if (added_ != expected_)
    throw Error(ErrorKind::kInvalidArgument, out_.target() + ": " + std::to_string(added_) + " records given, " +
                                                 std::to_string(expected_) + " planned");
  // Data is written out completely first. Each tree after it is written or skipped to at its
  // planned blocks in trees_ order.
  if (dataCount_ > 0) endDataBlock();
  writeBatch();
  // The pipe is finished before any sorter is asked for its entries.
  if (feeder_) feeder_->finish();
  for (std::size_t i = 0; i < trees_.size(); ++i) {
    Tree& tree = trees_[i];
    const auto indexNumber = static_cast<std::uint8_t>(i);
    if (tree.entries) {
      writeTree(tree, indexNumber);
      tree.entries.reset();
      continue;
    }
    if (expected_ == 0) continue;
    // The last, partly filled primary leaf is sealed before the buffered leaves are written, since
    // writeLeavesAhead counts only sealed leaves.
    if (tree.leafCount > 0) sealLeaf(tree, indexNumber);
    writeLeavesAhead(tree);
    if (tree.leavesDone != tree.levels[0])
      throw Error(ErrorKind::kInvalidArgument, out_.target() + ": fewer index entries than planned");
    const std::uint32_t afterLeaves = tree.firstBlock + tree.leavesDone;
    // The output moves past the leaves that were written ahead, so the interior levels follow
    // them.
    out_.skipTo(std::uint64_t{afterLeaves} * bs_);
    writeInterior(tree, indexNumber, afterLeaves, std::move(tree.childFirst));
  }
}

}  // namespace tambril
