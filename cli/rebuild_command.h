// `tambril rebuild`: rebuilds a table through the table-utility library (the
// same descriptor and call as the desktop program) and prints what went
// where: the run folder with the backup and side tables, records kept, key
// violations, problem records, unreadable blocks, values a new structure
// dropped, and earlier runs that did not finish.
#pragma once

#include <cstddef>
#include <string>

namespace tambril::cli {

struct RebuildOptions {
  std::string table;
  bool json = false;
  // A table whose structure the rebuilt table gets: for a table whose headers
  // are both destroyed; empty: the table's own.
  std::string structureFrom;
  // The user asks for `structureFrom` although the table's own header is
  // readable (a restructure). Without it such a rebuild is refused.
  bool restructure = false;
  std::size_t memoryBudget = std::size_t{256} << 20;
};

// Exit status: 0 rebuilt and nothing was damaged or dropped; 1 rebuilt, but
// records went to the key-violation or problem table, blocks or a header copy
// could not be read, or the new structure dropped values; 2 the rebuild could not run or was refused (--structure on a table
// whose header is readable, without --restructure).
int RunRebuild(const RebuildOptions& options);

}  // namespace tambril::cli
