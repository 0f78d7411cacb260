// `tambril repairs` and `tambril restore`: the rebuild runs kept in a table's
// repair folder, and putting one run's backup back as the table.
#pragma once

#include <string>

namespace tambril::cli {

// Lists the table's runs, newest first. Exit status 0 (also when there are
// none); throws CommandError (status 2) when they cannot be read.
int RunRepairs(const std::string& table, bool json);

// Puts the backup of `run` (empty: the newest run with a backup) back as the
// table; the table it replaces is kept as the backup of a new run. Exit
// status 0; throws CommandError (status 2) when it cannot. With `dryRun`,
// prints what it would put back and replace (each one's size, records,
// verify level and time) and changes nothing; it refuses what the restore
// would refuse, in the same words and with the same status.
int RunRestore(const std::string& table, const std::string& run, bool json, bool dryRun = false);

}  // namespace tambril::cli
