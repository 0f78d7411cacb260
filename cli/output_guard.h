// The one rule for where the tool writes what a user names: an export's CSV
// (`export -o FILE`), a block map (`verify --map FILE`) and the demo's folder
// (`demo DIR`). The tool writes nowhere it could lose what it did not make:
// never into a repair folder, which keeps what the repair runs wrote, never
// over the table it works on, and never over a table or under a table's name.
#pragma once

#include <string>

#include "tambril/file_io.h"

namespace tambril::cli {

enum class OutputKind {
  kFile,    // one file, replaced whole if it is there
  kFolder,  // a folder the command fills with files it names itself, tables among them
};

// How a command words a refusal: "<path>: <reason>; <outcome>". A folder
// needs only `outcome` and `repairFolder`; the others may then be null.
struct OutputWords {
  const char* outcome;          // what did not happen: "nothing was written"
  const char* repairFolder;     // "lies inside a repair folder, which ..."
  const char* ownRepairFolder;  // the same for the repair folder of the table at work; null: as repairFolder
  const char* isTheTable;       // "is the table being exported"
  const char* tableName;        // a name ending in ".db"
  const char* tableFile;        // an existing file that starts as a table does
};

// Checks `path` before anything is written and returns the place to write
// it, or throws CommandError (status 2) in the command's words. Refused:
//  - a path inside a repair folder, the table's or any other's, at any depth
//    and by any route: as written, after "..", "." and symlinked folders,
//    and on tambril::ResolveOutput's walk, which also refuses links others
//    could have planted;
//  - the table `table` itself (the same device and inode, by whatever path
//    or link; empty `table`: the command works on none);
//  - a name ending in ".db" in any letter case, and an existing file that
//    starts as a table does or that is not a regular file;
//  - a symbolic link to nothing, and a folder on the way that is missing.
// The place is tambril::ResolveOutput's: the file's folder, open, and its
// name there (a symbolic link's target is written; the link stays).
//
// A folder (OutputKind::kFolder) may not exist yet, and its files are the
// command's to name: it is refused only inside a repair folder, and its
// place is its path alone, with no folder open.
tambril::OutputPlace GuardOutput(const std::string& path, const std::string& table, const OutputWords& words,
                                 OutputKind kind = OutputKind::kFile);

}  // namespace tambril::cli
