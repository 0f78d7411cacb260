// Writes a demo directory: realistic healthy tables (customers, parts,
// orders, vault) and an engine configuration naming it as alias DEMO. The
// damaged samples beside them come from a developer tool built with the tests
// (mendwell-damage-samples), never from the shipped program.
#pragma once

#include <string>
#include <vector>

namespace tambril::cli {

// Replaces nothing: when DIR holds any file or directory the demo would
// write, it refuses (CommandError naming the first one) before writing
// anything; an empty or new directory is always fine. Returns the paths of the
// tables written. Throws CommandError.
std::vector<std::string> WriteDemo(const std::string& dir);

}  // namespace tambril::cli
