#include "cli/output_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cli/command_error.h"
#include "ravlin/repair_api.h"
#include "tambril/block.h"
#include "tambril/error.h"
#include "tambril/text.h"

namespace tambril::cli {
namespace {

// True when `path` lies in `folder` or any folder below it, as written or
// after resolving "..", "." and symlinked folders.
bool WithinFolder(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const fs::path top = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const auto [end, rest] = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end());
  return end == top.end();
}

bool WithinOwnRepairFolder(const std::string& path, const std::string& target, const std::string& table) {
  const std::string ownFolders[] = {ravlin::RepairFolderOf(table),
                                    ravlin::RepairFolderOf(tambril::ResolvedTable(table))};
  for (const std::string& folder : ownFolders)
    if (WithinFolder(path, folder) || WithinFolder(target, folder)) return true;
  return false;
}

bool EndsWithDb(const std::string& path) {
  return path.size() >= 3 && tambril::AsciiLower(std::string_view(path).substr(path.size() - 3)) == ".db";
}

}  // namespace

tambril::OutputPlace GuardOutput(const std::string& path, const std::string& table, const OutputWords& words,
                                 OutputKind kind) {
  auto refuse = [&](const std::string& why) {
    throw CommandError(kExitCannotRun, path + ": " + why + "; " + words.outcome);
  };
  if (kind == OutputKind::kFolder) {
    // Any file in it is under a repair folder exactly when the folder is one or lies in one.
    if (tambril::UnderRepairFolder(path + "/x")) refuse(words.repairFolder);
    tambril::OutputPlace place;
    place.path = path;
    return place;
  }

  struct stat found;
  if (::lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode) && ::stat(path.c_str(), &found) != 0)
    refuse("is a symlink to a file that does not exist");
  const std::string target = tambril::ResolvedTable(path);
  if (words.ownRepairFolder && !table.empty() && WithinOwnRepairFolder(path, target, table))
    refuse(words.ownRepairFolder);
  // The rule resolves links itself, the file's own name included.
  if (tambril::UnderRepairFolder(path)) refuse(words.repairFolder);

  if (::stat(target.c_str(), &found) == 0) {
    struct stat tableFound;
    if (!table.empty() && ::stat(table.c_str(), &tableFound) == 0 && found.st_dev == tableFound.st_dev &&
        found.st_ino == tableFound.st_ino)
      refuse(words.isTheTable);
    if (!S_ISREG(found.st_mode)) refuse("is not a regular file");
    // Every block of a table file, the first included, starts with the block magic.
    std::uint8_t magic[sizeof tambril::kBlockMagic] = {};
    try {
      const tambril::InputFile existing(target);
      if (existing.read(0, magic, sizeof magic) == sizeof magic &&
          std::memcmp(magic, tambril::kBlockMagic, sizeof magic) == 0)
        refuse(words.tableFile);
    } catch (const tambril::Error& e) {
      refuse(e.what());
    }
  }
  if (EndsWithDb(path) || EndsWithDb(target)) refuse(words.tableName);

  try {
    return tambril::ResolveOutput(path);
  } catch (const tambril::Error& e) {
    // Its message names the path already.
    throw CommandError(kExitCannotRun, std::string(e.what()) + "; " + words.outcome);
  }
}

}  // namespace tambril::cli
