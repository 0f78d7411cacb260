// The repair folder: everything the library writes about a table lives in a
// folder beside it, named after the table file ("parts.db" ->
// "parts.db.repair/"):
//   VERIFY.DB         the findings of the latest verify (the caller's name);
//   <run>/            one folder per rebuild or restore run, named by its UTC
//                     start time ("20261213T065812Z", "-2", "-3" ... on a
//                     collision), holding that run's backup, key-violation,
//                     problem and error tables under the names the caller
//                     passed, and the run's note (".run").
// Nothing in a finished run folder is ever replaced or deleted by the
// library; only the user removes runs. Where the table's directory cannot be
// written, verify writes its findings under the per-user state folder
// instead ($XDG_STATE_HOME/mendwell/, default ~/.local/state/mendwell/).
//
// These C++ calls are for the command-line tool and the tests; they are
// exported from the shared library beside the seven C functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nex/errors.h"
#include "ravlin/rebuild_api.h"

namespace ravlin {

// "<directory>/<file name>.repair" for the table path as given (a file name
// too long for the suffix is cut to 200 bytes and a hash of the whole added).
RAVLIN_CXX_API std::string RepairFolderOf(const std::string& table);

// One row of a verify's findings.
struct VerifyFinding {
  std::string kind;  // header, file, block, data chain, record, validity, ...
  std::optional<std::uint32_t> block;
  std::optional<std::uint32_t> slot;
  std::string index;
  std::string message;
};

struct VerifyReport {
  std::int32_t level = 0;
  std::string errorTable;  // where the findings were written
  // True when the repair folder could not be written (read-only directory or
  // media) and the findings went to the per-user state folder.
  bool inStateFolder = false;
  std::uint64_t problemCount = 0;      // rows found (more than `rows` when cut)
  std::vector<VerifyFinding> rows;     // as written to the error table
};

// RvVerifyTable with a report (which may be null).
RAVLIN_CXX_API nex::Result VerifyTableWith(const char* tableName, const char* driverType, const char* errorTableName,
                                           VerifyReport* report);

// The error table the table's latest verify wrote under `errorTableName`: in
// its repair folder, or in the per-user state folder when that one is newer
// (a verify of a table whose directory cannot be written). Empty when
// neither exists.
RAVLIN_CXX_API std::string FindingsTableOf(const std::string& table, const std::string& errorTableName);

// What a run folder holds the run of.
enum class RunKind {
  kRebuild,  // a rebuild of the table
  kRestore,  // a restore of an earlier run's backup as the table
};
// "rebuild", "restore": the words the tool, the window and a run's note use.
RAVLIN_CXX_API const char* RunKindName(RunKind kind);

// What became of a run. A failed or cancelled run may keep a backup, and it
// is restored as any other.
enum class RunOutcome {
  kComplete,
  // The run ended before it finished: a crash, a kill, a power cut.
  kInterrupted,
  // It stopped on an error, given in the run's `message`.
  kFailed,
  // The user gave it up before it replaced the table; `message` is what its
  // note says.
  kCancelled,
  // Its folder is not as a run leaves it: its note names its files as no run
  // does, or its backup is not a regular file of its own or is another of its
  // files; or its backup is no longer the one the run kept: gone, or of
  // another size or other bytes than its note recorded; `message` says which.
  // It has no backup.
  kDamaged,
  // The newest run that has not finished, while a rebuild or restore of the
  // table holds its repair folder.
  kRunning,
};
// "complete", "interrupted", "failed", "cancelled", "damaged", "running":
// the words the tool and the window show.
RAVLIN_CXX_API const char* RunOutcomeName(RunOutcome outcome);

// One run folder, as `tambril repairs` lists it.
struct RepairRun {
  std::string name;    // the folder's name: its UTC start time
  std::string folder;  // its path
  RunKind kind = RunKind::kRebuild;
  RunOutcome outcome = RunOutcome::kInterrupted;
  std::string message;
  bool countsKnown = false;  // the counts below are only known for complete rebuilds
  std::uint64_t salvaged = 0, kept = 0, keyViolations = 0, problems = 0, unreadableBlocks = 0;
  // The record count the table's header gave the rebuild; with the counts
  // above, what was lost (neither kept nor set aside). Not known when the
  // header could not be read, or for a run noted before it was recorded.
  bool headerKnown = false;
  std::uint64_t headerRecords = 0;
  // Paths of the run's key-violation and problem tables, empty when it
  // wrote none (regular files of the run's own, as its note names them).
  std::string keyViolationTable, problemTable;
  std::string backup;              // path of its backup, empty when it has none
  std::uint64_t backupBytes = 0;
  std::string restoredFrom;        // a restore: the run whose backup it put back
};

// The table's runs, newest first. A table without a repair folder has none.
RAVLIN_CXX_API nex::Result ListRepairRuns(const std::string& table, std::vector<RepairRun>& runs);

struct RestoreReport {
  std::string restoredFrom;  // the run folder whose backup became the table
  std::string run;           // the new run folder, holding the replaced table as its backup
  std::string backup;        // that backup's path (empty when there was no table to replace)
};

// Puts the backup of run `run` (a folder name; empty: the newest run that
// has a backup) back as the table, atomically, as a copy, so the run folder
// stays as it is whatever later happens to the table. The table it replaces
// becomes the backup of a new run folder, so a restore can be undone. A
// damaged run (RunOutcome::kDamaged) is refused by name and passed over when
// no run is named; a refused restore changes nothing and leaves no run.
RAVLIN_CXX_API nex::Result RestoreRun(const std::string& table, const std::string& run, RestoreReport* report);

struct TableGlance {          // what a restore would put back, or replace
  bool present = false;       // false: no file (the table may be missing)
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> records;  // the header's record count; none when no header can be read
  std::int32_t level = -1;    // the verify outcome level 0..4 of a full check; -1 when it could not be checked
  std::string problem;        // why level or records are unknown, plain words; empty otherwise
  std::int64_t modified = 0;  // seconds since the epoch: the table's last change; for a backup, when the run kept it (the run's start)
};
struct RestorePreview {
  std::string run;            // the run folder's name that would be restored (resolved when `run` was empty)
  std::string folder;
  TableGlance backup, table;
};
// What RestoreRun(table, run) would do, changing nothing and writing nothing (no findings, no run folder).
// Refuses exactly what RestoreRun refuses, with the same result and message.
// Each side is checked as verify checks a table, under the same locks a
// restore takes (reporting verify's phases, the backup's check first); the
// backup is read through the descriptor whose size and checksum were
// checked, the table through its lock's.
RAVLIN_CXX_API nex::Result PreviewRestore(const std::string& table, const std::string& run, RestorePreview* preview);

}  // namespace ravlin
