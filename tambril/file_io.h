// The file layer every part of the system uses to touch table files and the
// files written beside them: one reader (pread with bounded buffers, never a
// memory map, so a device error or a file that shrinks is an error value and
// never a signal), one atomic replacement (a temporary file in the same
// directory, synced, renamed, the directory synced), the table lock, the
// rules for names, identity and leftovers, and the one place where tests
// watch and fail every file-system call (io::SetHooks).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct stat;

namespace tambril {

class Directory;

std::string DirectoryOf(const std::string& path);
std::string BaseName(const std::string& path);

// Makes a write past the file-size limit (RLIMIT_FSIZE) or into a closed pipe
// fail with EFBIG or EPIPE, which every writer reports as an error naming the
// file, rather than kill the process with SIGXFSZ or SIGPIPE halfway through
// a run. Each program calls it before it starts work.
void IgnoreWriteSignals();

// ---------------------------------------------------------------------------
// Every file-system call of this layer that reads, changes or syncs a file or
// a directory is reported to the installed hooks, before it is made and after
// it succeeded. Nothing is installed in normal use (one pointer test per
// call); the test-support library installs fault injectors and a recorder of
// writes and syncs that replays power cuts.
namespace io {

enum class Op : std::uint8_t {
  kOpen,     // path: an existing file opened (for reading or locking)
  kRead,     // fd, offset, size
  kCreate,   // path: a new file created (after(): its final name and fd)
  kWrite,    // fd, offset, data, size
  kSync,     // fd: a file's data synced
  kRename,   // path -> to (replacing)
  kLink,     // path -> to (a second name; never replacing)
  kUnlink,   // path
  kMkdir,    // path
  kSyncDir,  // fd, path: a directory synced
};

struct Event {
  Op op;
  int fd = -1;
  const char* path = nullptr;
  const char* to = nullptr;
  std::uint64_t offset = 0;
  const void* data = nullptr;
  std::size_t size = 0;
};

class Hooks {
 public:
  virtual ~Hooks() = default;
  // Before the call: an errno value makes the call fail with it, unmade.
  virtual int before(const Event&) { return 0; }
  // After a call that succeeded.
  virtual void after(const Event&) {}
};

// Installs `hooks` (nullptr: none) and returns the previous ones. Not
// thread-safe against calls in flight: tests install before they start.
Hooks* SetHooks(Hooks* hooks);

}  // namespace io

// ---------------------------------------------------------------------------
// Names.

// Temporary files: a new version of a file is written beside it as
// ".<stem>.XXXXXX.rvtmp" and renamed over it, so a run that is killed leaves
// a name the next writer of that file recognises and removes. The stem is
// the file's name, or, for a name too long to leave room (over 200 bytes),
// its first 200 bytes, "~" and a hash of the whole: every legal name can be
// written.
inline constexpr const char* kTemporarySuffix = ".rvtmp";
// The mkostemps template in `directory` for a new version of `name`.
std::string TemporaryTemplate(const std::string& directory, const std::string& name);
// True when `entry` (a name in the same directory) is a temporary file of `name`.
bool IsTemporaryOf(const std::string& entry, const std::string& name);
// Removes the temporary files killed writers left for `target` (a path); a
// caller holds the target's lock, so none of them is still being written.
// Returns how many were removed.
std::size_t RemoveTemporaries(const std::string& target);

// The folder beside a table where the table-utility library keeps what it
// writes about it: "<path>.repair" (a file name too long for the suffix keeps
// its first 200 bytes, a dot and a hash of the whole).
std::string RepairFolderPath(const std::string& table);

// 16 hexadecimal digits of the XXH64 hash of `text`: what keeps a name that
// had to be shortened for the file system apart from others.
std::string NameHash(const std::string& text);

// True for a run folder's name, "20261213T065812Z" or, for a later run in
// the same second, with "-N" (N from 2); gives its time and N (1 without).
bool ParseRunName(const std::string& name, std::string* stamp, std::uint32_t* sequence);

// True when `path` lies inside a repair folder (its folder's name ends in
// ".repair", or it is a run folder inside one), as written or after
// resolving "..", "." and symlinked folders: the evidence of earlier runs,
// never a table to write.
bool InsideRepairFolder(const std::string& path);
// True for a repair folder's name: "<table>.repair".
bool IsRepairFolderName(const std::string& name);
// For a file about to be made: true when any folder on its way (as written,
// made absolute, or with symlinked folders resolved) is a repair folder
// (its name ends in ".repair"), however deep: nothing new is ever put there.
bool UnderRepairFolder(const std::string& path);

// ---------------------------------------------------------------------------
// Identity.

// The path itself, or the target of a symlink at it (resolved whole).
std::string ResolvedTable(const std::string& path);

// A table about to be replaced by a new file (import, rebuild, restore):
// the path to write (a symlinked table is replaced at its target, and the
// link stays a link), checked first. Throws Error(kAccess) when the user
// could not write the file itself (a read-only table is not replaced just
// because its folder is writable), or when the file has other names (hard
// links) than the table and its own backups in its repair folder: replacing
// it would leave those names on the old version; and a file inside a repair
// folder (InsideRepairFolder). A missing file passes.
std::string PrepareReplacement(const std::string& path);

// Gives a new file (open as `fd`) the identity of the file it replaces or
// stands beside (`like`: its mode, and its owner and group where this
// process may set them); without one, 0666 less the umask. Never wider than
// `like`.
void TakeIdentity(int fd, const std::string& like);
// The same from the status of the file already looked at.
void TakeIdentity(int fd, const struct ::stat& like);

// ---------------------------------------------------------------------------
// The table lock.

// Every writer of a table holds an exclusive lock from its first read of the
// table to the rename that replaces it, and every reader a shared one while
// it reads (a flock on the table file itself), so two processes never lose
// each other's work. The lock is the open file's: it dies with its process,
// and it stays with the replaced file, so a process that got it checks that
// the path still names that file and starts again on the new one when it
// does not. A table that is locked is waited for a bounded time
// ($MENDWELL_LOCK_WAIT seconds, default 30), then refused with
// Error(kLocked) naming the holder's process where the system tells it.
// A missing file is not locked (nothing to lose); other open failures throw
// Error(kIo), a FIFO or device Error(kIo) at once.
//
// Within one process, a reader inside a writer reads under the writer's
// lock and takes none of its own. A lock this process could only get by
// waiting for itself (an exclusive one while it holds any other on the
// file, or any while it holds the exclusive one) is refused at once with
// Error(kLocked), instead of waiting out the lock wait.
//
// A wait is never silent to whoever listens: the LockWaitObserver installed
// on the waiting thread is told who holds the table every kLockWaitReport,
// and may give the wait up.
enum class LockMode { kShared, kExclusive };
// How long a lock is waited for: $MENDWELL_LOCK_WAIT seconds, default 30.
std::chrono::milliseconds LockWait();

// How often a waiting TableLock tells the observer; the first time is one
// period into the wait, so a lock let go at once goes unmentioned.
inline constexpr std::chrono::milliseconds kLockWaitReport{250};

// While one lives, the table locks this thread waits for tell it how the wait
// goes (the one installed last hears; the one before it again once it is
// gone). The file layer only asks; what is shown, and to whom, is the
// observer's.
class LockWaitObserver {
 public:
  // `holders`: who holds the table, as "process 1234 (tambril)", several
  // joined by ", ", or "" when the system does not say; `waited`: since the
  // wait began. Returns false to give the wait up: the lock then throws
  // Error(kCancelled) naming the table and its holders. Called on the
  // waiting thread, holding nothing; it must not throw.
  using Waiting = std::function<bool(const std::string& holders, std::chrono::milliseconds waited)>;

  explicit LockWaitObserver(Waiting waiting);
  ~LockWaitObserver();
  LockWaitObserver(const LockWaitObserver&) = delete;
  LockWaitObserver& operator=(const LockWaitObserver&) = delete;

  bool waiting(const std::string& holders, std::chrono::milliseconds waited) const {
    return waiting_(holders, waited);
  }
  // The observer this thread's lock waits tell, or nullptr.
  static const LockWaitObserver* Current();

 private:
  Waiting waiting_;
  const LockWaitObserver* previous_;
};

class TableLock {
 public:
  TableLock(const std::string& path, LockMode mode);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  // False when there was no file to lock.
  bool held() const { return fd_ >= 0; }
  // The locked file, open: what a writer keeps or copies as its backup, so
  // that no path to the table is looked up again for it.
  int fd() const { return fd_; }
  // Throws Error(kIo) unless `path` still names the locked file as it was
  // when the lock was taken (its size and modification time): a program
  // that takes no lock may have put another file there, or written into
  // this one, and a writer must then not put its result over that work.
  // Nothing is checked when no file was locked.
  void checkUnchanged(const std::string& path) const;

 private:
  void release();  // this lock's entry in the process's list of held locks

  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
  std::uint64_t size_ = 0;
  std::int64_t modifiedSeconds_ = 0, modifiedNanoseconds_ = 0;
  LockMode mode_;
};

// ---------------------------------------------------------------------------
// Reading.

// A regular file opened read-only, without blocking (a FIFO, a device or a
// directory is refused at once with Error(kIo) naming the path), read at
// offsets with pread. Nothing is mapped: what the device cannot give, or
// what lies past the end of a file that shrank while it was read, is an
// error value the caller sees.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  // `name` in `dir`, never through a symbolic link (Error(kIo) naming it).
  InputFile(const Directory& dir, const std::string& name);
  // The file open as `fd` (which stays the caller's), named `path` in messages.
  InputFile(int fd, const std::string& path);
  ~InputFile();
  // True when `fd` is open on this same file.
  bool sameFileAs(int fd) const;
  // True when `name` in `dir` (not followed if a link) is this same file.
  bool sameFileAs(const Directory& dir, const std::string& name) const;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to `size` bytes at `offset` (short only at the end of the
  // file); throws Error(kIo) naming the file when the device fails.
  std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

  // Reads `size` bytes at `offset` whatever happens: a part the device cannot
  // read is read again `unit` bytes at a time, and a unit that still fails
  // reads as zeros and is added to unreadable(); bytes past the end of the
  // file (as opened) read as zeros, and those before it that are gone (the
  // file shrank) are unreadable too. So a check or a salvage goes on around
  // the damage and can say where it was. Returns the bytes that lie within
  // the file as opened.
  std::size_t readAround(std::uint64_t offset, std::uint8_t* out, std::size_t size,
                         std::size_t unit = 4096) const;

  // The byte ranges [first, end) readAround could not read, sorted and merged.
  // readAround may be called from several threads at once; read this once
  // they are done.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& unreadable() const { return unreadable_; }
  // Something could not be read, or the file is now shorter than when it
  // was opened (a system call): what was read may not be the file.
  bool changed() const;

 private:
  friend std::uint64_t FileChecksum(const InputFile& in);

  // One pread that may fail (false, with errno) as a device error would.
  bool tryRead(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) const;
  void markUnreadable(std::uint64_t first, std::uint64_t end) const;

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable std::mutex unreadableMutex_;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable_;
};

// "bytes A to B" for the unreadable ranges of a file, or "" when none.
std::string DescribeRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

// True when both paths are readable regular files with the same bytes.
bool SameContent(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------
// Writing.

// A directory held open: to sync it after renames, and to keep a second
// rebuild out of it while this one runs (an exclusive flock).
class Directory {
 public:
  explicit Directory(const std::string& path);  // throws Error(kIo)
  // The folder `name` in `parent`, never through a symbolic link: a link or
  // anything but a folder there throws Error(kCorruption) naming it, any
  // other failure Error(kIo).
  Directory(const Directory& parent, const std::string& name);
  ~Directory();
  // The folder's owner, read from the open folder.
  uid_t owner() const;
  // The open folder's entries, for readdir (closedir when done); nullptr
  // with errno set when it cannot be listed. Never looks its path up again.
  DIR* list() const;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  const std::string& path() const { return path_; }
  // False when another process holds the lock for longer than LockWait().
  bool lock();
  // Whether another process (or another descriptor) holds the lock now;
  // nothing is waited for.
  bool lockedElsewhere() const;
  int fd() const { return fd_; }
  void sync();
  // Removes the temporary files a killed run left for any of `targets`
  // (plain names in this directory); returns how many were removed.
  std::size_t removeLeftovers(const std::vector<std::string>& targets);

 private:
  std::string path_;
  int fd_ = -1;
};

enum class Replace { kExisting, kNever };

// A new file that becomes `target` on commit(): created under a temporary
// name beside it (O_EXCL, so a symlink at the target is replaced, never
// followed), written, synced, renamed over the target (Replace::kExisting)
// or given the target's name only if it has none (Replace::kNever: an
// existing file is never replaced, Error(kExists)), and the directory synced.
// The target path holds its old content or the complete new one. Destroyed
// uncommitted, it leaves nothing behind. Its descriptor stays open
// (read/write) until destruction, so the bytes written can be read back.
class NewFile {
 public:
  // The new file takes the identity (mode, owner, group) of `like`, or of
  // the target it replaces when `like` is empty (TakeIdentity). Throws
  // Error(kIo). The first form syncs `dir` (the target's directory, held
  // open by the caller); the second opens the directory itself.
  NewFile(const std::string& target, Directory& dir, const std::string& like = {},
          Replace replace = Replace::kExisting);
  explicit NewFile(const std::string& target, Replace replace = Replace::kExisting, const std::string& like = {});
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(const std::uint8_t* data, std::size_t size);
  // Writes ahead of what write() has reached: `offset` at or past size().
  // skipTo() then moves write() on to `offset` (at or past size()), over
  // what was written ahead.
  void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  void skipTo(std::uint64_t offset);
  void sync();    // flushes and fsyncs
  void commit();  // sync, rename over (or link to) the target, sync the directory
  // The target is the file `lock` holds: commit() checks, after the sync and
  // just before the rename, that it is still there unchanged
  // (TableLock::checkUnchanged) and replaces nothing otherwise.
  void replaceOnly(const TableLock& lock) { lock_ = &lock; }
  // Reads back bytes already written (flushing first).
  std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t size);
  std::uint64_t size() const { return written_ + buffer_.size(); }
  const std::string& target() const { return target_; }
  // True once the file stands at its target (the rename happened, whether or
  // not the directory sync after it did).
  bool committed() const { return committed_; }
  // After a commit whose folder sync failed: removes the target again when
  // it still names this file (nothing replaced it meanwhile); true then.
  bool withdraw();

 private:
  void create(const std::string& like);
  void flush();
  void writeOut(const std::uint8_t* data, std::size_t size);  // at the end, unbuffered
  void writeBack();
  [[noreturn]] void fail(const std::string& what);

  std::string target_;
  std::string name_;  // the target's name in dir_: every call is made relative to its descriptor
  std::string temp_;
  std::unique_ptr<Directory> ownDir_;
  Directory* dir_ = nullptr;
  Replace replace_ = Replace::kExisting;
  const TableLock* lock_ = nullptr;
  int fd_ = -1;
  bool committed_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t handedOff_ = 0;  // bytes whose write-back has been started
  bool streaming_ = true;
  std::vector<std::uint8_t> buffer_;
};

// An unnamed scratch file in a directory (created, then unlinked at once, so
// it disappears however the run ends), appended to and read back at offsets.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& directory);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  void append(const std::uint8_t* data, std::size_t size);
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Creates the directory `path` with `mode`; false when something already
// stands there (its kind unchecked). Throws Error(kIo) otherwise, with
// errno kept in `error` when not null.
bool MakeDirectory(const std::string& path, unsigned mode, int* error = nullptr);
// The same for `name` in `parent`, relative to its descriptor.
bool MakeDirectory(Directory& parent, const std::string& name, unsigned mode);


// Makes `name` in `dir` a second name of the file open as `fd` (named
// `from` in messages), the open file itself whatever now stands at any path
// to it. False when that cannot be done here (no hard links, another
// device, no /proc, a file the user may not link): the caller copies from
// the descriptor instead. Throws Error(kIo) on any other failure.
bool LinkOpenFile(int fd, const std::string& from, Directory& dir, const std::string& name);

// Flushes a file's data to the device; the file is only read.
void SyncFile(const std::string& path);

// Writes the whole of the open file `from` into `to` (not committed). What
// the device cannot give is written as zeros and returned as byte ranges
// [first, end), so a copy of a failing disk's file is made all the same.
// With `checksum`, the XXH3-64 hash of the bytes written is put there.
std::vector<std::pair<std::uint64_t, std::uint64_t>> CopyInto(const InputFile& from, NewFile& to,
                                                               std::uint64_t* checksum = nullptr);

// The XXH3-64 hash of a whole file as read now: what a run notes of its
// backup, so a backup changed since is never restored. Throws Error(kIo)
// when any of it cannot be read. A fingerprint, not data: its reads are not
// reported to io::Hooks, so it may run beside the reads tests count.
std::uint64_t FileChecksum(const InputFile& in);

// Where a file that a user names for output (an export's CSV, a block map)
// is made: the folder reached by following `path` one name at a time, each
// folder opened relative to the one before and never through a link, so no
// name swapped meanwhile leads elsewhere. A symbolic link on the way (the
// file's own name included: its target is written) is followed only where
// no one but the user at work (FileUser()) and root can have put it or can
// change it: in a folder that is theirs and that no one else may write, or
// a link of theirs in a sticky folder of theirs. A way through a repair
// folder (a name ending in ".repair"), by any route, is refused. Throws
// Error(kAccess) naming the link or folder at fault, or Error(kIo).
struct OutputPlace {
  std::unique_ptr<Directory> directory;  // the folder the file goes in, open
  std::string path;                      // the file's path through it, for NewFile and messages
  std::string name;                      // its name in `directory`
};
OutputPlace ResolveOutput(const std::string& path);

// Removes a file and syncs its directory; a missing file is fine.
void RemoveFile(const std::string& path, Directory& dir);

}  // namespace tambril
