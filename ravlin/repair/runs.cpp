// Listing a table's runs, and finding the newest findings of its checks.
#include "ravlin/repair/runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravlin/repair/folder.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"

namespace ravlin {

using tambril::Directory;
using namespace repair;

namespace repair {

bool FolderExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

nex::Result IoFailure(const char* function, const tambril::Error& e) {
  return nex::Fail(nex::ResultOf(e.kind()), std::string(function) + ": " + e.what());
}

RunLook Describe(RepairFolder& folder, const std::string& table, const std::string& name) {
  RunLook look;
  RepairRun& run = look.run;
  run.name = name;
  run.folder = folder.runPath(name);
  bool hasNote = false;
  RunNote note;
  RunBackup backup;
  std::string backupName = kBackupName;
  try {
    const std::unique_ptr<Directory> dir = folder.openRun(name);
    note = ReadNote(*dir, &hasNote);
    // The side tables the note names, where they are files of the run's own.
    const auto sideTable = [&](const std::string& file) {
      struct stat st;
      return !file.empty() && ::fstatat(dir->fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                 ? run.folder + "/" + file
                 : std::string();
    };
    run.keyViolationTable = sideTable(note.keyViolations);
    run.problemTable = sideTable(note.problems);
    // A note edited to name another file as the backup (a side table, the
    // note, a file outside the folder) never makes that file the table.
    if (!note.backup.empty()) backupName = note.backup;
    backup = OpenRunBackup(*dir, note, backupName);
  } catch (const tambril::Error& e) {
    // A link or a stranger's folder is not a run's; a system's refusal
    // (no descriptor left) is an error, never a verdict on the run.
    if (e.kind() != tambril::ErrorKind::kCorruption && e.kind() != tambril::ErrorKind::kAccess) throw;
    hasNote = true;
    backup.problem = e.what();
  }
  run.kind = hasNote ? note.kind : RunKind::kRebuild;
  run.restoredFrom = note.restoredFrom;
  const RunStage stage = hasNote ? note.stage : RunStage::kUnknown;
  const auto unfinished = [&] {
    // A run stopped while replacing the table did not change it while its
    // backup is still the table's own file.
    struct stat st;
    const bool backupIsTable = stage == RunStage::kReplacing && backup.file && ::stat(table.c_str(), &st) == 0 &&
                               static_cast<std::uint64_t>(st.st_dev) == backup.device &&
                               static_cast<std::uint64_t>(st.st_ino) == backup.inode;
    return UnfinishedRunText(run.folder, name, note, hasNote, backup.file != nullptr, backupIsTable);
  };
  if (!backup.problem.empty()) {
    look.damage = backup.changed ? backup.problem : "the run folder is not as a run leaves it: " + backup.problem;
    run.outcome = RunOutcome::kDamaged;
    run.message = look.damage + "; the run is not offered for restoring";
    // The note itself can be trusted: what became of an unfinished run is
    // still said (why it failed, say).
    if (backup.changed && stage != RunStage::kDone) run.message += "; " + unfinished();
    return look;
  }
  if (stage == RunStage::kDone) {
    run.outcome = RunOutcome::kComplete;
    run.message = note.message;
  } else if (stage == RunStage::kCancelled) {
    run.outcome = RunOutcome::kCancelled;
    run.message = note.message.empty() ? unfinished() : note.message;
  } else {
    run.outcome = stage == RunStage::kFailed ? RunOutcome::kFailed : RunOutcome::kInterrupted;
    run.message = unfinished();
  }
  run.countsKnown = stage == RunStage::kDone && note.countsKnown;
  if (run.countsKnown) {
    run.salvaged = note.salvaged;
    run.kept = note.kept;
    run.keyViolations = note.keyViolationCount;
    run.problems = note.problemCount;
    run.unreadableBlocks = note.unreadable;
    run.headerKnown = note.headerKnown;
    run.headerRecords = note.headerRecords;
  }
  if (backup.file) {
    run.backup = run.folder + "/" + backupName;
    run.backupBytes = backup.file->size();
    look.backup = std::move(backup.file);
    look.checksumKnown = note.backupKnown;
    look.checksum = note.backupChecksum;
  }
  return look;
}

}  // namespace repair

const char* RunKindName(RunKind kind) {
  switch (kind) {
    case RunKind::kRebuild: return "rebuild";
    case RunKind::kRestore: return "restore";
  }
  return "unknown";  // a value outside the enumeration
}

const char* RunOutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kComplete: return "complete";
    case RunOutcome::kInterrupted: return "interrupted";
    case RunOutcome::kFailed: return "failed";
    case RunOutcome::kCancelled: return "cancelled";
    case RunOutcome::kDamaged: return "damaged";
    case RunOutcome::kRunning: return "running";
  }
  return "unknown";  // a value outside the enumeration
}

nex::Result ListRepairRuns(const std::string& given, std::vector<RepairRun>& runs) {
  runs.clear();
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(given);
  } catch (const tambril::Error& e) {
    return IoFailure("repairs", e);
  }
  const std::string table = tambril::ResolvedTable(given);
  if (!FolderExists(RepairFolderOf(table))) {
    // No runs to list: say so only of a table that is there. A table that
    // is gone still lists the runs its repair folder kept.
    struct stat st;
    if (::stat(table.c_str(), &st) != 0)
      return nex::Fail(nex::kNotFound, "repairs: " + given + ": " + std::strerror(errno) + ", and it has no repair folder");
    if (!S_ISREG(st.st_mode)) return nex::Fail(nex::kInvalidParameter, "repairs: " + given + ": is not a table file");
    return nex::kOk;
  }
  try {
    RepairFolder folder(table, false);
    // A run that has not finished while another process holds the folder
    // is that process's, still at work: the newest such run.
    bool running = folder.running();
    for (const std::string& name : folder.runs()) {
      runs.push_back(Describe(folder, table, name).run);
      RepairRun& run = runs.back();
      if (running && run.outcome == RunOutcome::kInterrupted) {
        run.outcome = RunOutcome::kRunning;
        run.message = std::string("the ") + RunKindName(run.kind) + " run " + name +
                      " is still at work (another process holds the repair folder)";
        running = false;
      }
    }
  } catch (const tambril::Error& e) {
    return IoFailure("repairs", e);
  }
  return nex::kOk;
}

std::string FindingsTableOf(const std::string& table, const std::string& errorTableName) {
  std::string best;
  struct timespec newest {};
  for (const std::string& folder : {RepairFolderOf(tambril::ResolvedTable(table)), repair::StateFolderFor(table)}) {
    if (folder.empty()) continue;
    const std::string path = folder + "/" + errorTableName;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (best.empty() || st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      best = path;
      newest = st.st_mtim;
    }
  }
  return best;
}

}  // namespace ravlin
