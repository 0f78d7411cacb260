// Writes a complete table file from records held in memory, through the one
// table writer (tambril/table_writer.h): both header copies, the data blocks
// with the records in the given order, and every index as a packed B+tree.
// The file is written under a temporary name in the target's directory,
// synced, and renamed over the target, so the target path always holds
// either its old content or the complete new table.
#pragma once

#include <cstdint>
#include <string>

#include "tambril/header.h"
#include "tambril/records.h"
#include "tambril/structure.h"
#include "tambril/table_writer.h"

namespace tambril {

class Directory;

struct WriteOptions {
  std::uint64_t tableId = 0;        // 0: a fresh random identifier
  std::uint32_t nextAutoInc = 1;
  bool replaceExisting = true;      // false: fail when the target exists
  // The target's folder, held open by the caller: the file is made and
  // named relative to it (nullptr: the folder of the path, opened here).
  Directory* directory = nullptr;
  // The file whose mode and owner the new one takes (empty: the one it
  // replaces, when a regular file stands there).
  std::string like;
};

// Records must already satisfy the structure: valid values, validity checks,
// primary-key order with no duplicate key, unique indexes unique (the writer
// refuses a file that would break the last two). Throws Error (kIo on a
// failed write, kInvalidArgument on a bad structure, kExists when the target
// exists and may not be replaced, kDuplicateKey). When only the folder's sync
// after the rename fails, a new table (replaceExisting false) is removed
// again; a replacement stays, and the error says the new file is in place.
void WriteTable(const std::string& path, const TableStructure& structure, const RecordSet& records,
                const WriteOptions& options);

}  // namespace tambril
