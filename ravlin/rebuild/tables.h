// The tables a rebuild writes beside the new one: the key-violation and
// problem tables from their spools, and the rebuild error table:
//   Problem      long, key   1, 2, 3 ... in the order of the rows
//   Role         alpha(16)   header, block, data, index, free, slot, file,
//                            device (bytes the device could not read),
//                            table, structure, previous run
//   First Block  number      the blocks a row is about, when it is about blocks
//   Last Block   number
//   First Byte   number      their byte range in the file
//   Last Byte    number
//   Message      alpha(255)  what could not be read, and what became of it
// Each is written complete under a temporary name and then renamed.
#pragma once

#include <string>
#include <vector>

#include "ravlin/rebuild_api.h"
#include "tambril/file_io.h"
#include "tambril/sorter.h"
#include "tambril/structure.h"

namespace ravlin::rebuild {

tambril::TableStructure ErrorTableStructure();

// Each file takes the identity of `like` (the table it is about), so it is no
// more readable than that table.
void WriteErrorTable(const std::string& path, tambril::Directory& dir, const std::vector<RebuildProblem>& rows,
                     const std::string& like);

// Writes a whole table (no key) from a spool of its records.
void WriteSpooled(const std::string& path, tambril::Directory& dir, const tambril::TableStructure& s, tambril::ExternalSorter& spool,
                  std::uint32_t nextAutoInc, std::size_t budget, const std::string& scratchDirectory,
                  const std::string& like);

// An error-table row that is about no block.
RebuildProblem Note(const std::string& role, const std::string& message);

}  // namespace ravlin::rebuild
