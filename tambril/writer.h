// Writes a complete table file in one pass: both header copies, the data
// blocks with the records in the given order, and every index as a packed
// B+tree built bottom-up. The file is written under a temporary name in the
// target's directory, synced, and renamed over the target, so the target path
// always holds either its old content or the complete new table.
#pragma once

#include <cstdint>
#include <string>

#include "tambril/header.h"
#include "tambril/records.h"
#include "tambril/structure.h"

namespace tambril {

struct WriteOptions {
  std::uint64_t tableId = 0;        // 0: a fresh random identifier
  std::uint32_t nextAutoInc = 1;
  bool replaceExisting = true;      // false: fail when the target exists
};

// Records must already satisfy the structure: valid values, validity checks,
// primary-key order with no duplicate key, unique indexes unique. Throws
// Error (kIo on a failed write, kInvalidArgument on a bad structure).
void WriteTable(const std::string& path, const TableStructure& structure, const RecordSet& records,
                const WriteOptions& options);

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
// range. Every writer of whole tables lays its file out with this.
struct TablePlan {
  TableHeader header;
  std::vector<TreePlan> trees;
};
TablePlan PlanTable(const std::string& target, const TableStructure& structure, std::uint64_t records,
                    std::uint64_t tableId, std::uint32_t nextAutoInc);

// A random nonzero table identifier.
std::uint64_t NewTableId();

}  // namespace tambril
