/*
 * Opens a table for a command, turning the engine's TableError into a status-2 CommandError, and
 * maps engine result codes onto the tool's exit statuses.
 */
#include "cli/open_table.h"

#include "cli/command_error.h"

namespace tambril::cli {

nex::Table OpenTable(const std::string& path) {
  try {
    return nex::Table(path);
  } catch (const nex::TableError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
}

int ExitStatusOf(nex::Result code) {
  switch (code) {
    case nex::kDuplicateKey:
    case nex::kValidityCheckFailed:
    case nex::kInvalidParameter:
    case nex::kTableCorrupt:
      return kExitProblem;
    default:
      return kExitCannotRun;
  }
}

}  // namespace tambril::cli
