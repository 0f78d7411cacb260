// A table writer that takes its records one at a time, in final order, and
// keeps memory bounded: the same file layout as tambril::WriteTable (both
// header copies, the data blocks in chain order, then every index as a packed
// B+tree, leaves first), but each index's entries go through an
// ExternalSorter instead of living in memory. Given the same structure,
// records, table identifier and next autoincrement value, the file is byte
// for byte the one WriteTable makes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ravlin/rebuild_io.h"
#include "ravlin/rebuild_sort.h"
#include "tambril/block.h"
#include "tambril/header.h"
#include "tambril/structure.h"

namespace ravlin::rebuild {

class TableStreamWriter {
 public:
  // `records` is the exact number of add() calls to come. Records must
  // already satisfy the structure (valid values, validity checks, primary-key
  // order without a repeated key, unique indexes unique). `onBlock` is called
  // after each data or index block is written. Throws tambril::Error.
  TableStreamWriter(NewFile& out, const tambril::TableStructure& structure, std::uint64_t records,
                    std::uint64_t tableId, std::uint32_t nextAutoInc, std::size_t memoryBudget,
                    const std::string& scratchDirectory, std::function<void()> onBlock = {});
  ~TableStreamWriter();

  void add(const std::uint8_t* record);
  // Writes the last data block and the index trees; the caller syncs and
  // commits the file.
  void finish();

  const tambril::TableHeader& header() const { return header_; }
  // Data and index blocks the file will have (what onBlock counts to).
  std::uint64_t bodyBlocks() const { return header_.blockCount - 2ull * header_.headerBlocks; }

 private:
  struct Tree {
    tambril::Index index;
    std::uint16_t keyBytes = 0;
    std::vector<std::uint32_t> levels;
    std::uint32_t firstBlock = 0;
    std::unique_ptr<ExternalSorter> entries;
  };

  std::uint8_t* beginBlock(tambril::BlockHeader bh);
  void endBlock(std::uint16_t count);
  void endDataBlock();
  void writeTree(Tree& tree, std::uint8_t indexNumber);

  NewFile& out_;
  tambril::TableHeader header_;
  tambril::RecordLayout layout_;
  std::size_t bs_;
  std::size_t slots_;
  std::uint64_t expected_;
  std::uint64_t added_ = 0;
  std::function<void()> onBlock_;
  std::vector<Tree> trees_;
  std::vector<std::uint8_t> block_;
  tambril::BlockHeader blockHeader_;
  std::vector<std::uint8_t> data_;  // the data block being filled
  std::uint16_t dataCount_ = 0;
  std::uint32_t dataIndex_ = 0;
  std::vector<std::uint8_t> entry_;
};

}  // namespace ravlin::rebuild
