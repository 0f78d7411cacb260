/*
 * Writes one table file in a single pass from records given in order. The constructor plans the
 * table and writes the header's two copies. add puts each record into the current data block,
 * writes the block once it is full, and feeds one key-and-locator entry per index into that
 * index's sorter. finish, after exactly the planned number of records, writes the last data block
 * and then each index as a B-tree, with sorted entries filling the leaves and each interior level
 * built from the first entries of the level below.
 */
#include "ravlin/rebuild_writer.h"

#include <algorithm>
#include <cstring>

#include "tambril/block.h"
#include "tambril/btree.h"
#include "tambril/error.h"
#include "tambril/value.h"
#include "tambril/writer.h"

namespace ravlin::rebuild {

using tambril::BlockHeader;
using tambril::BlockKind;

TableStreamWriter::TableStreamWriter(NewFile& out, const tambril::TableStructure& s, std::uint64_t records,
                                     std::uint64_t tableId, std::uint32_t nextAutoInc, std::size_t memoryBudget,
                                     const std::string& scratchDirectory, std::function<void()> onBlock)
    : out_(out), expected_(records), onBlock_(std::move(onBlock)) {
  tambril::TablePlan plan = tambril::PlanTable(out.target(), s, records, tableId, nextAutoInc);
  layout_ = tambril::LayoutOf(s.fields);
  bs_ = s.blockSize;
  slots_ = tambril::SlotsPerDataBlock(bs_, layout_.recordSize);
  header_ = std::move(plan.header);
  const tambril::TableHeader& h = header_;
  // The memory budget is shared evenly among the indexes' sorters, e.g. 64 MiB over four indexes
  // gives 16 MiB each. With no indexes, the divisor of 1 keeps the division defined.
  const std::size_t perIndex = memoryBudget / std::max<std::size_t>(1, plan.trees.size());
  for (tambril::TreePlan& p : plan.trees) {
    Tree tree;
    tree.index = std::move(p.index);
    tree.keyBytes = p.keyBytes;
    tree.levels = std::move(p.levels);
    tree.firstBlock = p.firstBlock;
    // Entries arrive with rising locators, so ordering by key alone, ties in
    // arrival order, orders them by whole entry.
    tree.entries = std::make_unique<ExternalSorter>(tambril::LeafEntryBytes(tree.keyBytes), tree.keyBytes, perIndex,
                                                    scratchDirectory);
    trees_.push_back(std::move(tree));
  }

  std::vector<std::uint8_t> headerBlocks;
  // The header is written twice, as copies 0 and 1, before any data block.
  tambril::EncodeHeaderCopy(h, 0, headerBlocks);
  tambril::EncodeHeaderCopy(h, 1, headerBlocks);
  out_.write(headerBlocks.data(), headerBlocks.size());
  block_.assign(bs_, 0);
  data_.assign(bs_, 0);
}

TableStreamWriter::~TableStreamWriter() = default;

std::uint8_t* TableStreamWriter::beginBlock(BlockHeader bh) {
  // The whole block is zeroed first, so unused payload bytes are written as zero.
  std::memset(block_.data(), 0, bs_);
  bh.sizeShift = tambril::BlockSizeShift(header_.structure.blockSize);
  bh.tableId = header_.tableId;
  blockHeader_ = bh;
  return block_.data() + tambril::kBlockHeaderSize;
}

void TableStreamWriter::endBlock(std::uint16_t count) {
  blockHeader_.count = count;
  tambril::EncodeBlockHeader(blockHeader_, block_.data());
  tambril::SealBlock(block_.data(), bs_);
  out_.write(block_.data(), bs_);
  if (onBlock_) onBlock_();
}

void TableStreamWriter::endDataBlock() {
  const tambril::TableHeader& h = header_;
  BlockHeader bh;
  bh.kind = BlockKind::kData;
  bh.number = h.firstData + dataIndex_;
  // Data blocks are chained by number: the first has no previous block, and the block at index
  // dataBlocks - 1 has no next one.
  bh.prev = dataIndex_ ? bh.number - 1 : 0;
  bh.next = dataIndex_ + 1 < h.dataBlocks ? bh.number + 1 : 0;
  std::uint8_t* p = beginBlock(bh);
  std::memcpy(p, data_.data(), tambril::PayloadBytes(bs_));
  endBlock(dataCount_);
  // Only the used slots are cleared again, each a status byte followed by the record; the rest of
  // data_ is still zero.
  std::memset(data_.data(), 0, static_cast<std::size_t>(dataCount_) * (layout_.recordSize + 1u));
  dataCount_ = 0;
  ++dataIndex_;
}

void TableStreamWriter::add(const std::uint8_t* record) {
  if (added_ >= expected_)
    throw tambril::Error(tambril::ErrorKind::kInvalidArgument, out_.target() + ": more records than planned");
  // The locator names the block and slot this record is about to fill, taken before dataCount_
  // advances.
  const std::uint32_t blockNo = header_.firstData + dataIndex_;
  const auto slot = dataCount_;
  std::uint8_t* s = data_.data() + slot * (layout_.recordSize + 1u);
  s[0] = tambril::kSlotLive;
  std::memcpy(s + 1, record, layout_.recordSize);
  for (Tree& tree : trees_) {
    entry_.resize(tambril::LeafEntryBytes(tree.keyBytes));
    tambril::EncodeIndexKey(header_.structure, layout_, tree.index, record, entry_.data());
    tambril::PutLocator(entry_.data() + tree.keyBytes, blockNo, slot);
    tree.entries->add(entry_.data());
  }
  ++added_;
  if (++dataCount_ == slots_) endDataBlock();
}

void TableStreamWriter::writeTree(Tree& tree, std::uint8_t indexNumber) {
  tree.entries->finish();
  // An empty table gets no index blocks, though its sorter is still finished.
  if (expected_ == 0) return;
  const std::size_t entryBytes = tambril::LeafEntryBytes(tree.keyBytes);
  const std::size_t leafCap = tambril::PayloadBytes(bs_) / entryBytes;
  // The planned leaf count decides how many leaves are written, each taking up to leafCap entries:
  // 250 entries at 100 per leaf fill leaves of 100, 100 and 50.
  const std::uint32_t leaves = tree.levels[0];
  // First entry of each node of the level below, the node's separator above.
  std::vector<std::uint8_t> childFirst;
  childFirst.reserve(static_cast<std::size_t>(leaves) * entryBytes);
  std::uint32_t blockNo = tree.firstBlock;
  for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
    BlockHeader bh;
    bh.kind = BlockKind::kLeaf;
    bh.number = blockNo;
    bh.prev = leaf ? blockNo - 1 : 0;
    bh.next = leaf + 1 < leaves ? blockNo + 1 : 0;
    bh.aux1 = indexNumber;
    std::uint8_t* p = beginBlock(bh);
    std::size_t n = 0;
    while (n < leafCap) {
      const std::uint8_t* e = tree.entries->next();
      if (!e) break;
      std::memcpy(p + n * entryBytes, e, entryBytes);
      ++n;
    }
    // Running out of entries before every planned leaf is written means the plan and the records
    // disagree.
    if (n == 0)
      throw tambril::Error(tambril::ErrorKind::kInvalidArgument, out_.target() + ": fewer index entries than planned");
    // The leaf's first entry, locator included, becomes its separator in the level above.
    childFirst.insert(childFirst.end(), p, p + entryBytes);
    endBlock(static_cast<std::uint16_t>(n));
    ++blockNo;
  }
  const std::size_t innerBytes = tambril::InteriorEntryBytes(tree.keyBytes);
  const std::size_t innerCap = tambril::PayloadBytes(bs_) / innerBytes;
  std::uint32_t childBase = tree.firstBlock;
  for (std::size_t level = 1; level < tree.levels.size(); ++level) {
    const std::uint32_t nodes = tree.levels[level];
    const std::size_t children = childFirst.size() / entryBytes;
    std::vector<std::uint8_t> nextFirst;
    const std::uint32_t levelBase = blockNo;
    for (std::uint32_t node = 0; node < nodes; ++node) {
      BlockHeader bh;
      bh.kind = BlockKind::kInterior;
      bh.number = blockNo;
      bh.prev = node ? blockNo - 1 : 0;
      bh.next = node + 1 < nodes ? blockNo + 1 : 0;
      bh.aux1 = indexNumber;
      bh.aux2 = static_cast<std::uint8_t>(level);
      std::uint8_t* p = beginBlock(bh);
      // Children are split in order, innerCap per node: with innerCap 100 and 250 children, the
      // nodes take children 0–99, 100–199 and 200–249.
      const std::size_t from = node * innerCap;
      const std::size_t to = std::min(children, from + innerCap);
      for (std::size_t c = from; c < to; ++c) {
        std::uint8_t* e = p + (c - from) * innerBytes;
        std::memcpy(e, childFirst.data() + c * entryBytes, entryBytes);
        // Each separator is followed by its child's block number. A level's blocks are consecutive
        // from childBase, so child c is block childBase + c.
        tambril::PutU32(e + entryBytes, childBase + static_cast<std::uint32_t>(c));
      }
      nextFirst.insert(nextFirst.end(), childFirst.data() + from * entryBytes,
                       childFirst.data() + (from + 1) * entryBytes);
      endBlock(static_cast<std::uint16_t>(to - from));
      ++blockNo;
    }
    childFirst.swap(nextFirst);
    // The next level's children are the nodes just written, which start at levelBase.
    childBase = levelBase;
  }
}

void TableStreamWriter::finish() {
  if (added_ != expected_)
    throw tambril::Error(tambril::ErrorKind::kInvalidArgument,
                         out_.target() + ": " + std::to_string(added_) + " records given, " +
                             std::to_string(expected_) + " planned");
  // The last, partial data block is written before any index block.
  if (dataCount_ > 0) endDataBlock();
  for (std::size_t i = 0; i < trees_.size(); ++i) {
    writeTree(trees_[i], static_cast<std::uint8_t>(i));
    trees_[i].entries.reset();
  }
}

}  // namespace ravlin::rebuild
