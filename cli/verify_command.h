// `tambril verify`: runs the table-utility library's verification on each
// table and prints its level, the level's message and the problems it found.
#pragma once

#include <string>
#include <vector>

namespace tambril::cli {

// Exit status: 0 every table clean, 1 any table has problems, 2 a check
// could not run.
int RunVerify(const std::vector<std::string>& tables, bool json);

// The outcome message the desktop program shows for a level.
const char* LevelMessage(int level);

}  // namespace tambril::cli
