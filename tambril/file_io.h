// File access for table files: a read-only view of a whole file, and an
// atomic replacement (temporary file in the same directory, sync, rename).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace tambril {

// A whole regular file mapped read-only. Throws Error(kIo) naming the path
// when it cannot be opened or is not a regular file. A read of the mapping
// that the system cannot serve (SIGBUS: the file shrank, the device failed)
// gives zeros and marks the file as faulted(); readers check it and report
// the file as unreadable instead of dying.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Lets go of the pages read so far, so a long walk over a big file keeps
  // only a bounded part of it resident; later reads fault them in again.
  void releaseResidentPages() const;

  // True when a part of the file could not be read through the mapping (the
  // file was cut short by another program while it was read, or the device
  // failed): those pages read as zeros instead of ending the process with
  // SIGBUS, and everything read since the file was opened is suspect.
  bool faulted() const;
  // When faulted(): the byte range [first, end) that held every page that
  // could not be read.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unreadable() const;
  // faulted(), or the file is now shorter than when it was mapped (its last
  // page then reads as zeros past the new end, with no fault): a system call,
  // for the end of a read and for telling damage from a file that changed.
  bool changed() const;

 private:
  std::string path_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int region_ = -1;  // slot in the table of guarded mappings
  int fd_ = -1;      // kept open to tell whether the file shrank
};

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
// process may set them); without one, mode 0644. Never wider than `like`.
void TakeIdentity(int fd, const std::string& like);

enum class Replace { kExisting, kNever };

// Collects a new file under a temporary name beside `target`; commit() makes
// it the target in one step. Destroyed without commit(), it leaves nothing.
class AtomicFile {
 public:
  AtomicFile(std::string target, Replace replace);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(const std::uint8_t* data, std::size_t size);
  void commit();

 private:
  void flush();
  [[noreturn]] void fail(const std::string& what);

  std::string target_;
  std::string temp_;
  Replace replace_;
  int fd_ = -1;
  bool committed_ = false;
  std::vector<std::uint8_t> buffer_;
};

// The lock every writer of a table holds from its first read of the table to
// the rename that replaces it (an exclusive flock on the table file itself),
// so two writers never lose each other's work. The lock is the open file's:
// it dies with its process, and it stays with the replaced file, so a writer
// that got it checks that the path still names that file and starts again
// on the new one when it does not. A table that is locked is waited for a
// bounded time ($MENDWELL_LOCK_WAIT seconds, default 30), then refused with
// Error(kLocked) naming the holder's process where the system tells it.
// A missing file is not locked (nothing to lose); other open failures throw
// Error(kIo), a FIFO or device Error(kIo) at once.
enum class LockMode { kShared, kExclusive };
// How long a lock is waited for: $MENDWELL_LOCK_WAIT seconds, default 30.
std::chrono::milliseconds LockWait();
class TableLock {
 public:
  TableLock(const std::string& path, LockMode mode);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  // False when there was no file to lock.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

namespace testing {

// Fault injection for I/O-error tests. Every file-system call of MappedFile
// and AtomicFile that can fail (open, size, map, create, write, sync, close,
// rename or link), and every call of other readers and writers that ask
// InjectedFault(), first counts itself as one step; step `failAt` (1-based) is
// not made and fails as with EIO instead. failAt 0 disables injection. The
// count is process-wide and not thread-safe: tests drive one call at a time.
// `count` consecutive steps from `failAt` fail, as a device that keeps
// failing on the same place.
void SetIoFault(std::uint64_t failAt, std::uint64_t count = 1);
// Steps counted since the last SetIoFault.
std::uint64_t IoStepsTaken();
// Counts one step; true (with errno set to EIO) when this step is the one to
// fail, so the caller takes its error path as for a real failure.
bool InjectedFault();

}  // namespace testing

}  // namespace tambril
