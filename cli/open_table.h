// A table opened for a command, and the exit status of the engine's errors.
#pragma once

#include <string>

#include "nex/errors.h"
#include "nex/table.h"

namespace tambril::cli {

// The table at `path`, open; throws CommandError (status 2) with the
// engine's message, which names the file.
nex::Table OpenTable(const std::string& path);

// A refusal of the table's data (a duplicate key, a failed validity check, a
// bad value, a damaged table) is a problem found, status 1; anything else
// kept the command from running, status 2.
int ExitStatusOf(nex::Result code);

}  // namespace tambril::cli
