// The one table writer. It takes the records one at a time, in final order,
// and lays the file out as the format's writer layout prescribes: both header
// copies, the data blocks in chain order, then every index as a packed B+tree,
// leaves first. Its memory is bounded: the primary index's leaves are laid
// out as the records come (they come in its order) and written ahead at
// their place; each other index's entries go through an ExternalSorter
// within a budget (spilling sorted runs to unnamed scratch files), so a
// table of any size is written with the same few megabytes.
// The sorted indexes' entries are fed to their sorters on a second thread
// while the data is written (where a thread can be had and the table is
// larger than one batch of entries); the sorters see the same entries in
// the same order either way. Given the same structure, records, table
// identifier and next autoincrement value, the file is the same byte for
// byte whatever the budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tambril/block.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/item_pipe.h"
#include "tambril/sorter.h"
#include "tambril/structure.h"
#include "tambril/value.h"

namespace tambril {

// Where one index's packed tree goes: its nodes per level, leaves first, in
// consecutive blocks from firstBlock.
struct TreePlan {
  Index index;
  std::uint16_t keyBytes = 0;
  std::vector<std::uint32_t> levels;
  std::uint32_t firstBlock = 0;
};

// The layout of a packed table file: the header with every block number and
// count filled in, and a plan per index in AllIndexes order. Throws Error
// (kInvalidArgument, naming `target`) for a bad structure or numbers out of
// range.
struct TablePlan {
  TableHeader header;
  std::vector<TreePlan> trees;
};
TablePlan PlanTable(const std::string& target, const TableStructure& structure, std::uint64_t records,
                    std::uint64_t tableId, std::uint32_t nextAutoInc);

// A random nonzero table identifier.
std::uint64_t NewTableId();

// The sort budget of a writer whose caller names none (WriteTable): large
// enough that a table held in memory anyway is sorted without scratch files.
inline constexpr std::size_t kDefaultSortBudget = std::size_t{256} << 20;

class TableStreamWriter {
 public:
  // `records` is the exact number of add() calls to come; `tableId` 0 draws a
  // fresh identifier. The header copies are written at once. Records must
  // already satisfy the structure (valid values, validity checks); the writer
  // itself refuses, with Error(kDuplicateKey) naming the index, a record
  // whose primary key is not above the one before it and two records with
  // the same complete key in a unique index, so it never writes a file that
  // breaks the format's order and uniqueness rules. `memoryBudget` bounds the
  // sorters' memory (shared by the indexes); they spill to unnamed files in
  // `scratchDirectory`. `onBlock` is called after each data or index block is
  // written. Throws Error.
  TableStreamWriter(NewFile& out, const TableStructure& structure, std::uint64_t records, std::uint64_t tableId,
                    std::uint32_t nextAutoInc, std::size_t memoryBudget, const std::string& scratchDirectory,
                    std::function<void()> onBlock = {});
  ~TableStreamWriter();

  // `primaryKey`, when given, is the record's encoded primary key (as
  // EncodeIndexKey gives it), which the caller had at hand.
  void add(const std::uint8_t* record, const std::uint8_t* primaryKey = nullptr);
  // Writes the last data block and the index trees; the caller commits the
  // file. After an exception the file is unusable: the caller drops it.
  void finish();

  const TableHeader& header() const { return header_; }
  // Data and index blocks the file will have (what onBlock counts to).
  std::uint64_t bodyBlocks() const { return header_.blockCount - 2ull * header_.headerBlocks; }

 private:
  struct Tree {
    Index index;
    std::uint16_t keyBytes = 0;
    std::vector<std::uint32_t> levels;
    std::uint32_t firstBlock = 0;
    // Null for the primary index: its entries arrive in key order, so its
    // leaves are laid out as they fill, written ahead at their place in the
    // file (`leaves`: sealed blocks not yet written, then the one filling).
    std::unique_ptr<ExternalSorter> entries;
    std::vector<std::uint8_t> leaves;
    std::uint32_t leavesDone = 0;  // leaves sealed so far
    std::uint16_t leafCount = 0;   // entries in the leaf filling
    std::vector<std::uint8_t> childFirst;  // each sealed leaf's first entry
    // Key offsets of the index's presence bytes: a key is complete (can
    // collide in a unique index) when all of them are 1.
    std::vector<std::uint16_t> presence;
    // The index's key of a record; its fields are header_'s.
    std::optional<KeyEncoder> key;
  };

  // Starts block `number`, the `position`-th of a chain of `length` blocks
  // that follow each other in the file; returns its payload.
  std::uint8_t* beginBlock(BlockKind kind, std::uint32_t number, std::uint32_t position, std::uint32_t length,
                           std::uint8_t aux1 = 0, std::uint8_t aux2 = 0);
  void endBlock(std::uint16_t count);
  void endDataBlock();
  void writeBatch();
  // Sets `count` in `bh`, encodes it into `block` and seals the block.
  void seal(std::uint8_t* block, BlockHeader bh, std::uint16_t count) const;
  BlockHeader headerFor(BlockKind kind, std::uint32_t number, std::uint32_t position, std::uint32_t length,
                        std::uint8_t aux1, std::uint8_t aux2) const;
  void addInPlace(Tree& tree, std::uint8_t indexNumber, const std::uint8_t* entry);
  void sealLeaf(Tree& tree, std::uint8_t indexNumber);
  void writeLeavesAhead(Tree& tree);
  void writeTree(Tree& tree, std::uint8_t indexNumber);
  void writeInterior(Tree& tree, std::uint8_t indexNumber, std::uint32_t blockNo, std::vector<std::uint8_t> childFirst);
  [[noreturn]] void refuseDuplicate(const Tree& tree) const;

  NewFile& out_;
  TableHeader header_;
  RecordLayout layout_;
  std::size_t bs_;
  std::size_t slots_;
  std::size_t slotBytes_;
  std::uint64_t expected_;
  std::uint64_t added_ = 0;
  std::function<void()> onBlock_;
  std::vector<Tree> trees_;
  std::vector<std::uint8_t> block_;
  BlockHeader blockHeader_;
  // Data blocks are filled in place in a batch, written when it is full:
  // `batched_` sealed blocks, then the one being filled.
  std::vector<std::uint8_t> batch_;
  std::size_t batched_ = 0;
  std::uint16_t dataCount_ = 0;
  std::uint32_t dataIndex_ = 0;
  std::vector<std::uint8_t> entry_;
  std::vector<std::uint8_t> lastPrimary_;  // the primary key of the record before
  // Declared after trees_: it stops feeding their sorters before they go.
  std::unique_ptr<ItemPipe> feeder_;  // null without sorted indexes
};

}  // namespace tambril
