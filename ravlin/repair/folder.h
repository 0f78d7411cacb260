// The repair folder of a table and its run folders (repair_api.h describes
// the layout). Every step that changes the file system goes through
// the file layer (tambril/file_io.h), so the crash and I/O-fault tests reach it.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tambril/file_io.h"
#include "ravlin/repair_api.h"

namespace ravlin::repair {

using tambril::Directory;
using tambril::InputFile;

// How far a run got, as its note says. A run only moves forward:
//   kStarted -> kBackedUp -> kReplacing -> kDone, and from any stage to
//   kFailed or kCancelled while the table is not yet replaced
// (a rebuild: Rebuilder::startRun, backUp, swap, noteStop; a restore:
// RestoreRun).
enum class RunStage {
  kStarted,    // "started": the folder and note exist
  kBackedUp,   // "backed-up": the backup is complete
  kReplacing,  // "replacing": everything else is complete and the table is being replaced
  kDone,       // "done": the run finished
  kFailed,     // "failed": it stopped on an error (message)
  kCancelled,  // "cancelled": the user gave it up before it replaced the table (message)
  // Read from a file only: the note names a stage no run writes (kept in
  // RunNote::unknownStage), or none at all (unknownStage empty).
  kUnknown,
};

// The note a run keeps in its folder (".run"): what the run is, how far it
// got, and, once it is done, its counts. It is written whole each time
// (temporary file, sync, rename), so it always reads as one of its states.
struct RunNote {
  RunKind kind = RunKind::kRebuild;
  RunStage stage = RunStage::kStarted;
  // The stage's words as the note gave them, when they are no run's stage
  // (RunStage::kUnknown); written back as read.
  std::string unknownStage;
  std::string backup, keyViolations, problems, errors;  // file names in the run folder
  std::string restoredFrom;                             // a restore: the run put back
  std::string message;                                  // one line
  bool countsKnown = false;
  std::uint64_t salvaged = 0, kept = 0, keyViolationCount = 0, problemCount = 0, unreadable = 0;
  // The record count the table's header gave, when the rebuild found one.
  bool headerKnown = false;
  std::uint64_t headerRecords = 0;
  // The backup as it was kept: its size and the XXH3-64 hash of its bytes.
  // A restore puts back only a backup that still matches them.
  bool backupKnown = false;
  std::uint64_t backupSize = 0, backupChecksum = 0;
  // Read from a file: why the note cannot be trusted (it names its files in
  // a way no run writes), empty when it can. Never written.
  std::string damage;
};

inline constexpr const char* kNoteName = ".run";

// A name a run may give one of its files: a plain file name (no '/', not
// "." or "..", 1 to 255 bytes) that is neither the note's nor a temporary
// file's.
bool RunFileName(const std::string& name);

// The note's text and its reading, the only places a stage is words: a
// note written and read back is the same note.
std::string EncodeNote(const RunNote& note);
// The note is read as outside input: a file name that RunFileName refuses
// leaves that name empty and says so in `damage`; a number that does not
// parse is taken as unknown; a kind no run writes is a rebuild; a stage no
// run writes, or none, is RunStage::kUnknown.
RunNote ParseNote(const std::string& text);

// The note in a run folder already open; `exists` false when it has none.
// A note that is not a regular file, or larger than a note can be, comes
// back with `damage` saying so.
RunNote ReadNote(const Directory& runFolder, bool* exists);

// The backup of the run whose note is `note`, as it stands now: `backupName`
// in `runFolder`, opened once (never through a symbolic link) and checked on
// that descriptor, so what was checked is what is later read.
struct RunBackup {
  // Open when the run has a backup it vouches for; null when it has none or
  // `problem` says why it cannot vouch for it.
  std::unique_ptr<InputFile> file;
  std::uint64_t device = 0, inode = 0;  // the file opened
  // Empty when the run vouches for its backup or kept none. Else, with
  // `changed` false, why its folder is not as a run leaves it: the note is
  // damaged; the name is, in any letter case, the note's or another file's
  // the note names; or it holds something other than a regular file (a
  // symbolic link, a folder) or the same file as one of those. With
  // `changed` true, how the backup differs from the one whose size and
  // checksum the note recorded: it is gone, its size or its bytes differ,
  // or it cannot be read to tell.
  std::string problem;
  bool changed = false;
};
// Reads the whole backup once when the note recorded its checksum; throws
// Error(kIo) when the system refuses to open it (no descriptor left, no
// permission): an error, never a verdict on the run.
RunBackup OpenRunBackup(const Directory& runFolder, const RunNote& note, const std::string& backupName);

// The largest note a run writes; a larger ".run" is not one of a run's.
inline constexpr std::size_t kNoteLimit = 16384;

// Why `dir` is not used as a folder of `table`'s (empty when it may be):
// it belongs to neither the user at work nor the table's owner, so someone
// else made it to catch what a run writes.
std::string ForeignFolder(const Directory& dir, const std::string& table);

// "20261213T065812Z" for a time, and "-2", "-3" ... appended on a collision.
std::string RunStamp(std::time_t when);
// The start time a run folder's name gives (RunStamp's inverse); -1 for a
// name that is not a run's.
std::time_t RunStart(const std::string& name);
using tambril::ParseRunName;

// The per-user state folder for a table whose own directory cannot be
// written; empty when there is no home to put it in.
std::string StateFolderFor(const std::string& table);

// The mode of a table's repair and run folders: no more open than the table
// itself (they keep full copies of its data).
unsigned FolderMode(const std::string& table);

// A table's repair folder, opened (and created when asked), and locked
// against other rebuilds and restores of the same table while held.
//
// A folder this object created is removed again when it is let go still
// empty while this object holds its lock: a call refused or failed before
// its run folder existed leaves no trace. Only an empty folder is removed,
// so whatever another program put there meanwhile keeps it; and a folder
// whose lock another process holds is that process's to fill.
class RepairFolder {
 public:
  // Opens the folder, creating it (and syncing the table's directory) when
  // `create`; throws tambril::Error(kIo) when it cannot. Mode: no more open
  // than the table's own (the folder keeps full copies of its data).
  RepairFolder(const std::string& table, bool create);
  ~RepairFolder();
  RepairFolder(const RepairFolder&) = delete;
  RepairFolder& operator=(const RepairFolder&) = delete;

  const std::string& path() const { return dir_->path(); }
  Directory& directory() { return *dir_; }
  // False when another process holds the folder (a rebuild or restore of the
  // same table is running).
  bool lock() { return locked_ = dir_->lock(); }
  // Whether a rebuild or restore of the table holds the folder now.
  bool running() const { return !locked_ && dir_->lockedElsewhere(); }

  // A run folder, opened relative to the repair folder and never through a
  // symbolic link; throws Error(kIo) naming it.
  std::unique_ptr<Directory> openRun(const std::string& run) const;
  // Removes a run folder that is still empty; true when it was.
  bool removeEmptyRun(const std::string& run);

  // Run folder names, newest first.
  std::vector<std::string> runs() const;
  // Creates a new, empty run folder named by the current UTC time and
  // returns its name; the caller syncs directory() once it has noted the
  // name (so a failure of the sync is noted in the run).
  std::string newRun();
  // The note of a run (ReadNote); `exists` false when it has none. A run
  // folder that is a link or a stranger's gives a note whose `damage` says so.
  RunNote note(const std::string& run, bool* exists) const;
  // Replaces a run's note (a write, a sync, a rename, a directory sync).
  void writeNote(const std::string& run, const RunNote& note);
  std::string runPath(const std::string& run) const { return path() + "/" + run; }

 private:
  // A folder that neither the user working nor the table's owner owns was
  // made by someone else, to catch what a run writes: Error(kAccess).
  void checkOwner(const Directory& dir) const;
  void takeTableOwner(const Directory& dir) const;

  std::string table_;
  unsigned mode_ = 0755;
  std::unique_ptr<Directory> parent_;  // the table's directory
  std::unique_ptr<Directory> dir_;
  bool created_ = false;  // by this object
  bool locked_ = false;
};

// What became of an unfinished run (one whose note does not say kDone), in
// words, for the error table and the listing. `table` is the table's path, for telling whether the run got as
// far as replacing it.
std::string UnfinishedRunText(const std::string& table, const std::string& runFolder, const std::string& name,
                              const RunNote& note, bool hasNote);
// The same for a run whose backup was looked at already: `hasBackup`, it has
// one (a regular file); `backupIsTable`, that file is the table's own.
std::string UnfinishedRunText(const std::string& runFolder, const std::string& name, const RunNote& note,
                              bool hasNote, bool hasBackup, bool backupIsTable);

}  // namespace ravlin::repair
