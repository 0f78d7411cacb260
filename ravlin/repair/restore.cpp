// Restoring the backup of one of a table's runs, and showing what a restore
// would do: both take the same locks and refuse the same runs, in the same
// words (PrepareRestore).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "ravlin/api/progress.h"
#include "ravlin/repair/folder.h"
#include "ravlin/repair/runs.h"
#include "ravlin/verify/findings.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/identity.h"

namespace ravlin {

using tambril::CopyInto;
using tambril::Directory;
using tambril::DirectoryOf;
using tambril::InputFile;
using tambril::NewFile;
namespace {

using namespace repair;

// Restore and its preview refuse in the same words.
constexpr const char* kRestore = "restore";

// What a restore runs on up to its first write, taken in one place so that
// RestoreRun and PreviewRestore refuse the same things in the same words:
// the identity of the table's user, the table's and its repair folder's
// locks, and the run to put back with its backup open and checked.
struct RestoreSource {
  std::optional<tambril::ActingAs> as;  // first taken, last given back
  std::string table;                    // the path written (a symlinked table's target)
  std::optional<tambril::TableLock> tableLock;
  std::optional<RepairFolder> folder;
  RunLook run;
};

nex::Result PrepareRestore(const std::string& given, const std::string& run, RestoreSource& out) {
  try {
    out.as.emplace(given);
  } catch (const tambril::Error& e) {
    return IoFailure(kRestore, e);
  }
  const auto insideRepairFolder = [&](const std::string& path) {
    return nex::Fail(nex::kInvalidParameter, std::string(kRestore) + ": " + path +
                                                 " lies inside a repair folder; a run's files are restored to the "
                                                 "table they belong to, never onto one another");
  };
  if (tambril::UnderRepairFolder(given)) return insideRepairFolder(given);
  try {
    out.table = tambril::PrepareReplacement(given);
  } catch (const tambril::Error& e) {
    return IoFailure(kRestore, e);
  }
  const std::string& table = out.table;
  if (tambril::UnderRepairFolder(table)) return insideRepairFolder(table);
  if (!FolderExists(RepairFolderOf(table)))
    return nex::Fail(nex::kNotFound, std::string(kRestore) + ": " + table + " has no repair folder (" +
                                         RepairFolderOf(table) + "), so no run to restore");
  // The restored table is written beside the table: a directory that cannot
  // be written refuses the restore before its run folder is made.
  const std::string directory = DirectoryOf(table);
  if (!tambril::MayAccess(directory, W_OK | X_OK))
    return nex::Fail(nex::kAccessDenied, std::string(kRestore) + ": " + table + ": its directory " + directory +
                                             " cannot be written (" + std::strerror(errno) +
                                             "); a restore writes the table there, so nothing was changed");
  try {
    // The table's lock first, then the folder's, in the order a rebuild
    // takes them.
    out.tableLock.emplace(table, tambril::LockMode::kExclusive);
    out.folder.emplace(table, false);
    if (!out.folder->lock())
      return nex::Fail(nex::kAccessDenied, std::string(kRestore) + ": " + table +
                                               ": a rebuild or restore of this table is running");
    const std::string named = std::string(kRestore) + ": the run " + run + " of " + table;
    // The run to put back: the one named, or the newest that has a backup
    // (a damaged run has none it can vouch for).
    std::string passedOver;
    for (const std::string& name : out.folder->runs()) {
      if (!run.empty() && name != run) continue;
      RunLook look = Describe(*out.folder, table, name);
      if (!run.empty() && !look.damage.empty())
        return nex::Fail(nex::kInvalidParameter, named + " is damaged: " + look.damage + "; nothing was restored");
      if (!look.backup) {
        if (!run.empty()) return nex::Fail(nex::kNotFound, named + " has no backup to restore");
        if (!look.damage.empty()) passedOver += (passedOver.empty() ? "" : ", ") + name;
        continue;
      }
      // An older run, or one stopped before it noted its backup's checksum:
      // only a file that reads as a table goes back in a table's place.
      std::vector<std::string> problems;
      if (!look.checksumKnown && !tambril::FindHeader(*look.backup, &problems))
        return nex::Fail(nex::kInvalidParameter,
                         std::string(kRestore) + ": the backup of the run " + name + " cannot be restored: " +
                             look.run.backup +
                             " is not a table (no header copy can be read), and the run noted no checksum to vouch "
                             "for it; nothing was restored");
      out.run = std::move(look);
      return nex::kOk;
    }
    return nex::Fail(nex::kNotFound,
                     std::string(kRestore) + ": " + table +
                         (!run.empty()           ? " has no run named \"" + run + "\""
                          : passedOver.empty() ? std::string(" has no run with a backup")
                                               : " has no run with a backup it can vouch for (passed over as "
                                                 "damaged: " + passedOver + ")"));
  } catch (const tambril::Error& e) {
    return IoFailure(kRestore, e);
  }
}

// What a restore would put back or replace, rated as verify rates a table.
// Only a file that cannot be read leaves the rating unknown; any other
// failure (a check given up) is the preview's.
TableGlance Glance(const InputFile& file, std::int64_t modified) {
  TableGlance glance;
  glance.present = true;
  glance.bytes = file.size();
  glance.modified = modified;
  try {
    ProblemLog log(0);  // only the rating is wanted: the problems are counted, not kept
    const TableCheck check = CheckTable(file, log);
    glance.level = check.level;
    if (check.header)
      glance.records = check.header->header.recordCount;
    else
      glance.problem = "no header copy can be read, so its record count is unknown" +
                       (check.headerProblems.empty() ? std::string() : " (" + check.headerProblems.front() + ")");
  } catch (const tambril::Error& e) {
    if (e.kind() != tambril::ErrorKind::kIo) throw;
    glance.problem = std::string("it could not be checked: ") + e.what();
  }
  return glance;
}

// What a restore run keeps as its backup of the table it replaces: a second
// name of the locked file itself (or a copy from its descriptor), and the
// size and checksum of its bytes in `note`.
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

nex::Result RestoreRun(const std::string& given, const std::string& run, RestoreReport* report) {
  RestoreReport local;
  RestoreReport& out = report ? *report : local;
  out = RestoreReport{};
  // A wait for the table's lock is reported, and may be given up.
  const Operation operation({}, given + ": the restore was cancelled; the table was left as it was");
  RestoreSource plan;
  if (nex::Result r = PrepareRestore(given, run, plan)) return r;
  const std::string& table = plan.table;
  const tambril::TableLock& tableLock = *plan.tableLock;
  RepairFolder& folder = *plan.folder;
  const InputFile& in = *plan.run.backup;
  const std::string& source = plan.run.run.backup;
  out.restoredFrom = plan.run.run.folder;
  std::string runName;
  try {
    // A new run keeps the table that the restore replaces, so the restore
    // can itself be undone; it is done once the copy stands at the table.
    runName = folder.newRun();
    RunNote note;
    note.kind = RunKind::kRestore;
    note.restoredFrom = plan.run.run.name;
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
      note.stage = RunStage::kBackedUp;
      folder.writeNote(runName, note);

      // The restored table is a copy, never a second name of the backup: the
      // run folder stays as it is whatever later happens to the table. Where
      // there was no table, the copy only takes a free name, so a table that
      // appeared meanwhile is never replaced unseen.
      Directory tableDir(DirectoryOf(table));
      NewFile restored(table, tableDir, hadTable ? table : source,
                       hadTable ? tambril::Replace::kExisting : tambril::Replace::kNever);
      restored.replaceOnly(tableLock);
      // The backup was checked against its note before anything was
      // written; the bytes copied are checked again, as they are copied.
      std::uint64_t copied = 0;
      if (const auto lost = CopyInto(in, restored, &copied); !lost.empty())
        throw tambril::Error(tambril::ErrorKind::kIo, source + ": " + tambril::DescribeRanges(lost) +
                                                           " could not be read (the device reported an error); the "
                                                           "table was not replaced by an incomplete copy");
      if (plan.run.checksumKnown && copied != plan.run.checksum)
        throw tambril::Error(tambril::ErrorKind::kIo, source + ": changed while it was copied (its checksum differs "
                                                           "from the run's); the table was not replaced");
      note.stage = RunStage::kReplacing;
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
      note.stage = RunStage::kDone;
      folder.writeNote(runName, note);
    } catch (const tambril::Error& e) {
      // Noted while the locks are held. Once the copy stands at the table the
      // run did its work: its note keeps "replacing" or "done".
      if (!replaced && note.stage != RunStage::kDone && !runName.empty()) {
        note.stage = RunStage::kFailed;
        note.message = e.what();
        try {
          folder.writeNote(runName, note);
        } catch (const tambril::Error&) {
        }
      }
      throw;
    }
  } catch (const tambril::Error& e) {
    return IoFailure(kRestore, e);
  }
  return nex::kOk;
}

nex::Result PreviewRestore(const std::string& given, const std::string& run, RestorePreview* preview) {
  RestorePreview local;
  RestorePreview& out = preview ? *preview : local;
  out = RestorePreview{};
  const Operation operation({}, given + ": the preview of the restore was cancelled; nothing was changed");
  RestoreSource plan;
  if (nex::Result r = PrepareRestore(given, run, plan)) return r;
  out.run = plan.run.run.name;
  out.folder = plan.run.run.folder;
  try {
    out.backup = Glance(*plan.run.backup, RunStart(out.run));
    if (plan.tableLock->held()) {
      // The file the lock holds, as a restore would keep it.
      const InputFile table(plan.tableLock->fd(), plan.table);
      struct stat st;
      if (::fstat(plan.tableLock->fd(), &st) != 0)
        throw tambril::Error(tambril::ErrorKind::kIo, plan.table + ": cannot read its status: " + std::strerror(errno));
      out.table = Glance(table, static_cast<std::int64_t>(st.st_mtime));
    }
  } catch (const tambril::Error& e) {
    return IoFailure(kRestore, e);
  }
  return nex::kOk;
}

}  // namespace ravlin
