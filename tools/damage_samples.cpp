// mendwell-damage-samples DIR: writes the demo's damaged samples, each a copy
// of DIR/parts.db (as `tambril demo` writes it) with one kind of damage. A
// developer tool for the demo alias, never installed. Like the demo, it
// replaces nothing: when any sample's name is taken in DIR it writes nothing.
// Prints the path of each sample written; exit status 0 when all were
// written, 2 otherwise.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/support/damage.h"

namespace {

namespace fs = std::filesystem;
namespace damage = mendwell::testing::damage;
using damage::BlockRole;

struct DamagedSample {
  const char* name;
  void (*harm)(const std::string& path);
};
constexpr DamagedSample kDamagedSamples[] = {
    {"damaged_checksum.db", [](const std::string& p) { damage::FlipByte(p, BlockRole::kData); }},
    {"damaged_header.db", [](const std::string& p) { damage::FlipByte(p, BlockRole::kHeader); }},
    {"damaged_index.db", [](const std::string& p) { damage::RemoveIndexEntry(p); }},
    {"damaged_value.db", [](const std::string& p) { damage::InvalidFieldValue(p); }},
    {"damaged_duplicate.db", [](const std::string& p) { damage::DuplicateUniqueKey(p); }},
    {"damaged_misplaced.db", [](const std::string& p) { damage::CopyBlockOver(p); }},
    {"damaged_truncated.db", [](const std::string& p) { damage::Truncate(p, 0.7); }},
    {"damaged_no_header.db", [](const std::string& p) { damage::DestroyHeaders(p); }},
    {"not_a_table.db", [](const std::string& p) { damage::NotATable(p); }},
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "mendwell-damage-samples: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: mendwell-damage-samples DIR (a directory `tambril demo` wrote)");
  const std::string dir = argv[1];
  const std::string source = dir + "/parts.db";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(source, ec)))
    return Fail(source + ": no such table; run `tambril demo " + dir + "` first");
  for (const DamagedSample& s : kDamagedSamples) {
    const std::string p = dir + "/" + s.name;
    // symlink_status: a dangling link is in the way as much as a file.
    if (fs::exists(fs::symlink_status(p, ec))) return Fail(p + " already exists; nothing was written");
  }
  for (const auto& [name, harm] : kDamagedSamples) {
    const std::string target = dir + "/" + name;
    // copy_options::none refuses a file that appeared since the check.
    fs::copy_file(source, target, fs::copy_options::none, ec);
    if (ec) return Fail(target + ": cannot write: " + ec.message());
    try {
      harm(target);
    } catch (const std::exception& e) {
      return Fail(target + ": " + e.what());
    }
    std::printf("%s\n", target.c_str());
  }
  return 0;
}
