// What listing a table's runs and restoring one of them share (runs.cpp,
// restore.cpp): a run as it stands now, read from its folder and its note,
// with the backup it vouches for open and checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nex/errors.h"
#include "ravlin/repair/folder.h"
#include "ravlin/repair_api.h"
#include "ravlin/table_names.h"
#include "tambril/error.h"
#include "tambril/file_io.h"

namespace ravlin::repair {

// The name a run gives its backup; a run's note may name another.
inline constexpr const char* kBackupName = names::kBackup;

// Whether `path` is a folder itself, not a link to one.
bool FolderExists(const std::string& path);

// A file-layer error as the engine result of `function`.
nex::Result IoFailure(const char* function, const tambril::Error& e);

// A run as it stands now: its listing, and the backup it vouches for, open
// and checked, so whatever reads the backup next reads what was checked.
struct RunLook {
  RepairRun run;
  std::string damage;                 // why the run is damaged (outcome "damaged"), else empty
  std::unique_ptr<InputFile> backup;  // open exactly when run.backup is set
  bool checksumKnown = false;         // the run noted the backup's checksum, and it matched
  std::uint64_t checksum = 0;
};

// The run `name` in `table`'s repair folder, read as outside input: a run
// whose folder or note is not as a run leaves it is described as damaged.
RunLook Describe(RepairFolder& folder, const std::string& table, const std::string& name);

}  // namespace ravlin::repair
