// Listing a table's runs, and restoring the backup of one of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "ravlin/repair_folder.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/identity.h"

namespace ravlin {
namespace {

using namespace rebuild;
using namespace repair;

constexpr const char* kBackupName = "Backup.Db";

bool FolderExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

nex::Result IoFailure(const char* function, const tambril::Error& e) {
  const nex::Result code = e.kind() == tambril::ErrorKind::kInvalidArgument ? nex::kInvalidParameter
                           : e.kind() == tambril::ErrorKind::kLocked        ? nex::kTableLocked
                           : e.kind() == tambril::ErrorKind::kAccess        ? nex::kAccessDenied
                           : e.kind() == tambril::ErrorKind::kExists        ? nex::kFileExists
                                                                            : nex::kIoError;
  return nex::Fail(code, std::string(function) + ": " + e.what());
}

RepairRun Describe(RepairFolder& folder, const std::string& table, const std::string& name) {
  RepairRun run;
  run.name = name;
  run.folder = folder.runPath(name);
  bool hasNote = false;
  const RunNote note = folder.note(name, &hasNote);
  run.kind = hasNote ? note.kind : "rebuild";
  run.restoredFrom = note.restoredFrom;
  // A note edited to name another file as the backup (a side table, the
  // note, a file outside the folder) never makes that file the table.
  const std::string backupName = note.backup.empty() ? std::string(kBackupName) : note.backup;
  std::unique_ptr<Directory> dir;
  std::string why;
  try {
    dir = folder.openRun(name);
    why = BackupProblem(*dir, note, backupName);
  } catch (const tambril::Error& e) {
    if (e.kind() != tambril::ErrorKind::kCorruption && e.kind() != tambril::ErrorKind::kAccess) throw;
    why = e.what();
  }
  if (!why.empty()) {
    run.outcome = "damaged";
    run.message = "the run folder is not as a run leaves it: " + why + "; its backup is not offered for restoring";
    return run;
  }
  if (hasNote && note.stage == "done") {
    run.outcome = "complete";
    run.message = note.message;
  } else {
    run.outcome = hasNote && note.stage == "failed" ? "failed" : "interrupted";
    run.message = UnfinishedRunText(table, run.folder, name, note, hasNote);
  }
  run.countsKnown = hasNote && note.stage == "done" && note.countsKnown;
  if (run.countsKnown) {
    run.salvaged = note.salvaged;
    run.kept = note.kept;
    run.keyViolations = note.keyViolationCount;
    run.problems = note.problemCount;
    run.unreadableBlocks = note.unreadable;
  }
  struct stat st;
  if (::fstatat(dir->fd(), backupName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    run.backup = run.folder + "/" + backupName;
    run.backupBytes = static_cast<std::uint64_t>(st.st_size);
  }
  return run;
}

// The backup of the run `name`, opened once (never through a link) and
// checked on that descriptor: a plain file of the run's own folder, none of
// its other files, and what the run kept (the size and checksum its note
// recorded) or, for a run that recorded none, a table. Throws Error naming
// what is wrong.
std::unique_ptr<InputFile> OpenBackup(RepairFolder& folder, const std::string& name, const std::string& path,
                                      std::uint64_t* checksum, bool* checksumKnown) {
  bool hasNote = false;
  const RunNote note = folder.note(name, &hasNote);
  const std::string backupName = BaseName(path);
  const std::unique_ptr<Directory> dir = folder.openRun(name);
  auto in = std::make_unique<InputFile>(*dir, backupName);
  auto refuse = [&](const std::string& why) {
    throw tambril::Error(tambril::ErrorKind::kInvalidArgument,
                         "the backup of the run " + name + " cannot be restored: " + why + "; nothing was restored");
  };
  if (std::string why = BackupProblem(*dir, note, backupName); !why.empty()) refuse(why);
  // The name checked is the file opened, not one swapped in between.
  if (!in->sameFileAs(*dir, backupName)) refuse(path + " changed while the restore looked at it");
  *checksumKnown = note.backupKnown;
  if (note.backupKnown) {
    if (in->size() != note.backupSize)
      refuse(path + " holds " + std::to_string(in->size()) + " bytes, but the run kept " +
             std::to_string(note.backupSize) + ": it was changed after the run");
    if (FileChecksum(*in) != note.backupChecksum)
      refuse(path + " no longer holds the bytes the run kept (its checksum differs): it was changed after the run");
    *checksum = note.backupChecksum;
    return in;
  }
  // An older run, or one stopped before it noted its backup's checksum:
  // only a file that reads as a table goes back in a table's place.
  std::vector<std::string> problems;
  if (!tambril::FindHeader(*in, &problems))
    refuse(path + " is not a table (no header copy can be read), and the run noted no checksum to vouch for it");
  return in;
}

// What a run keeps as its backup of the table it replaces: a second name of
// the locked file itself (or a copy from its descriptor), and the size and
// checksum of its bytes in `note`.
void KeepBackup(const tambril::TableLock& lock, const std::string& table, Directory& runDir,
                const std::string& name, RunNote& note) {
  const InputFile in(lock.fd(), table);
  if (tambril::LinkOpenFile(lock.fd(), table, runDir, name)) {
    tambril::SyncFile(runDir.path() + "/" + name);
    note.backupChecksum = FileChecksum(in);
  } else {
    NewFile copy(runDir.path() + "/" + name, runDir, table);
    // A backup with holes would not be the table as it was.
    if (const auto lost = CopyInto(in, copy, &note.backupChecksum); !lost.empty())
      throw tambril::Error(tambril::ErrorKind::kIo, table + ": " + tambril::DescribeRanges(lost) +
                                                        " could not be read (the device reported an error), so "
                                                        "no whole backup of it can be kept; nothing was restored");
    copy.commit();
  }
  note.backupSize = in.size();
  note.backupKnown = true;
}

}  // namespace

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
      runs.push_back(Describe(folder, table, name));
      RepairRun& run = runs.back();
      if (running && run.outcome == "interrupted") {
        run.outcome = "running";
        run.message = "the " + run.kind + " run " + name + " is still at work (another process holds the repair folder)";
        running = false;
      }
    }
  } catch (const tambril::Error& e) {
    return IoFailure("repairs", e);
  }
  return nex::kOk;
}

nex::Result RestoreRun(const std::string& given, const std::string& run, RestoreReport* report) {
  const char* function = "restore";
  std::optional<tambril::ActingAs> as;
  try {
    as.emplace(given);
  } catch (const tambril::Error& e) {
    return IoFailure(function, e);
  }
  if (InRepairFolder(given) || InRepairFolder(tambril::ResolvedTable(given)))
    return nex::Fail(nex::kInvalidParameter, std::string(function) + ": " + given +
                                                 " lies inside a repair folder; a run's files are restored to the "
                                                 "table they belong to, never onto one another");
  std::string table;
  try {
    table = tambril::PrepareReplacement(given);
  } catch (const tambril::Error& e) {
    return IoFailure(function, e);
  }
  RestoreReport local;
  RestoreReport& out = report ? *report : local;
  out = RestoreReport{};
  if (InRepairFolder(table))
    return nex::Fail(nex::kInvalidParameter, std::string(function) + ": " + table +
                                                 " lies inside a repair folder; a run's files are restored to the "
                                                 "table they belong to, never onto one another");
  if (!FolderExists(RepairFolderOf(table)))
    return nex::Fail(nex::kNotFound, std::string(function) + ": " + table + " has no repair folder (" +
                                         RepairFolderOf(table) + "), so no run to restore");
  // The restored table is written beside the table: a directory that cannot
  // be written refuses the restore before its run folder is made.
  const std::string directory = DirectoryOf(table);
  if (!tambril::MayAccess(directory, W_OK | X_OK))
    return nex::Fail(nex::kAccessDenied, std::string(function) + ": " + table + ": its directory " + directory +
                                             " cannot be written (" + std::strerror(errno) +
                                             "); a restore writes the table there, so nothing was changed");
  std::string runName;
  try {
    // The table's lock first, then the folder's, in the order a rebuild
    // takes them.
    const tambril::TableLock tableLock(table, tambril::LockMode::kExclusive);
    RepairFolder folder(table, false);
    if (!folder.lock())
      return nex::Fail(nex::kAccessDenied, std::string(function) + ": " + table +
                                               ": a rebuild or restore of this table is running");
    // The run to put back: the one named, or the newest that has a backup
    // (a damaged run has none it can vouch for).
    std::string source, sourceRun;
    for (const std::string& name : folder.runs()) {
      if (!run.empty() && name != run) continue;
      const RepairRun r = Describe(folder, table, name);
      if (!run.empty() && r.outcome == "damaged")
        return nex::Fail(nex::kInvalidParameter, std::string(function) + ": the run " + run + " of " + table +
                                                     " is damaged (" + r.message + "); nothing was restored");
      if (r.backup.empty()) {
        if (!run.empty())
          return nex::Fail(nex::kNotFound, std::string(function) + ": the run " + run + " of " + table +
                                               " has no backup to restore");
        continue;
      }
      source = r.backup;
      sourceRun = name;
      out.restoredFrom = r.folder;
      break;
    }
    if (source.empty())
      return nex::Fail(nex::kNotFound, std::string(function) + ": " + table +
                                           (run.empty() ? std::string(" has no run with a backup")
                                                        : " has no run named \"" + run + "\""));
    // Checked once, on the descriptor the copy is then made from, before
    // anything is written.
    std::uint64_t sourceChecksum = 0;
    bool checksumKnown = false;
    const std::unique_ptr<InputFile> in = OpenBackup(folder, sourceRun, source, &sourceChecksum, &checksumKnown);

    // A new run keeps the table that the restore replaces, so the restore
    // can itself be undone; it is done once the copy stands at the table.
    runName = folder.newRun();
    RunNote note;
    note.kind = "restore";
    note.restoredFrom = BaseName(out.restoredFrom);
    note.backup = kBackupName;
    bool replaced = false;
    try {
      const std::string runPath = folder.runPath(runName);
      try {
        folder.directory().sync();
        folder.writeNote(runName, note);
      } catch (const tambril::Error&) {
        // Failed before the run began: its folder, while still empty, goes.
        if (folder.removeEmptyRun(runName)) runName.clear();
        throw;
      }
      out.run = runPath;
      const std::unique_ptr<Directory> runDir = folder.openRun(runName);
      // A missing table has no lock to hold: another program may create it
      // meanwhile (a create, an import, another restore).
      const bool hadTable = tableLock.held();
      if (hadTable) {
        out.backup = runPath + "/" + kBackupName;
        KeepBackup(tableLock, table, *runDir, kBackupName, note);
        runDir->sync();
      } else {
        note.message = "there was no table to keep";
      }
      note.stage = "backed-up";
      folder.writeNote(runName, note);

      // The restored table is a copy, never a second name of the backup: the
      // run folder stays as it is whatever later happens to the table. Where
      // there was no table, the copy only takes a free name, so a table that
      // appeared meanwhile is never replaced unseen.
      Directory tableDir(DirectoryOf(table));
      NewFile restored(table, tableDir, hadTable ? table : source,
                       hadTable ? tambril::Replace::kExisting : tambril::Replace::kNever);
      restored.replaceOnly(tableLock);
      std::uint64_t copied = 0;
      if (const auto lost = CopyInto(*in, restored, &copied); !lost.empty())
        throw tambril::Error(tambril::ErrorKind::kIo, source + ": " + tambril::DescribeRanges(lost) +
                                                           " could not be read (the device reported an error); the "
                                                           "table was not replaced by an incomplete copy");
      if (checksumKnown && copied != sourceChecksum)
        throw tambril::Error(tambril::ErrorKind::kIo, source + ": changed while it was copied (its checksum differs "
                                                           "from the run's); the table was not replaced");
      note.stage = "replacing";
      folder.writeNote(runName, note);
      try {
        restored.commit();
      } catch (const tambril::Error& e) {
        replaced = restored.committed();
        if (!replaced && e.kind() == tambril::ErrorKind::kExists)
          throw tambril::Error(tambril::ErrorKind::kExists,
                               table + ": a file appeared at the table's path while the restore ran (there was no "
                                       "table when it began); it was not replaced. Restore again to replace it: "
                                       "it is then kept as that run's backup");
        throw;
      }
      replaced = true;
      note.stage = "done";
      folder.writeNote(runName, note);
    } catch (const tambril::Error& e) {
      // Noted while the locks are held. Once the copy stands at the table the
      // run did its work: its note keeps "replacing" or "done".
      if (!replaced && note.stage != "done" && !runName.empty()) {
        note.stage = "failed";
        note.message = e.what();
        try {
          folder.writeNote(runName, note);
        } catch (const tambril::Error&) {
        }
      }
      throw;
    }
  } catch (const tambril::Error& e) {
    return IoFailure(function, e);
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
