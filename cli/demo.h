// Writes a demo directory: realistic healthy tables (customers, parts,
// orders) and an engine configuration naming it as alias DEMO.
#pragma once

#include <string>
#include <vector>

namespace tambril::cli {

// Returns the paths of the tables written. Throws CommandError.
std::vector<std::string> WriteDemo(const std::string& dir);

}  // namespace tambril::cli
