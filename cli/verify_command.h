// `tambril verify`: runs the table-utility library's verification on each
// table and prints its level, the level's message and the problems it found.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tambril::cli {

// Exit status: 0 every table clean, 1 any table has problems, 2 a check
// could not run.
//
// With `map` (one table only), a block map of the table is written to that
// file as SVG after the verify, through an atomic replacement, leaving the
// verify's output as it is. The path is refused before anything is checked
// when it names the table (by whatever path or link), lies inside a repair
// folder (the table's at any depth, or any other), is a table file (a name
// ending in ".db" in any letter case, or a file that starts as a table
// does) or is not a regular file. No map is written when the verify could
// not run; a map that cannot be made or written gives exit status 2.
int RunVerify(const std::vector<std::string>& tables, bool json, const std::optional<std::string>& map = {});

// The outcome message the desktop program shows for a level.
const char* LevelMessage(int level);

}  // namespace tambril::cli
