// Writing files and folders: the one atomic replacement (a temporary file in
// the same directory, written, synced, renamed over the target, the
// directory synced), scratch files, second names, copies, and every change
// to a folder (made, removed, given an owner, synced). Every call that
// changes or syncs a file or a folder is reported to io::Hooks, so tests can
// fail it or replay a power cut after it. A failure is Error(kIo) naming the
// path and the system's reason, unless a function says otherwise.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct stat;

namespace tambril {

class InputFile;
class TableLock;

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

// Removes the temporary files killed writers left for `target` (a path); a
// caller holds the target's lock, so none of them is still being written.
// Returns how many were removed.
std::size_t RemoveTemporaries(const std::string& target);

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

// ---------------------------------------------------------------------------
// Folders.

// Creates the directory `path` with `mode`; false when something already
// stands there (its kind unchecked). Throws Error(kIo) otherwise, with
// errno kept in `error` when not null.
bool MakeDirectory(const std::string& path, unsigned mode, int* error = nullptr);
// The same for `name` in `parent`, relative to its descriptor.
bool MakeDirectory(Directory& parent, const std::string& name, unsigned mode, int* error = nullptr);

// Makes the folder `path` and every folder missing on the way to it, each
// with `mode` (less the umask) and each reported as MakeDirectory's; true
// when `path` itself was made here, false when a folder already stood
// there. Symbolic links on the way are followed. Throws Error(kIo) naming
// the first folder that could not be made, or the first name on the way
// that stands for something else than a folder. No folder is synced: what
// this makes may be lost to a power cut, which suits folders that are made
// again when missing (the per-user state folder).
bool MakeDirectories(const std::string& path, unsigned mode);

// Whether a removal is made to last at once: the parent folder synced after it.
enum class SyncParent { kNo, kYes };
// Removes the folder `name` in `parent`, relative to its descriptor, when
// it is empty; with SyncParent::kYes the parent is synced after. False, with
// nothing removed, when the folder is not empty (errno ENOTEMPTY: something
// was put in it meanwhile) or nothing stands at the name (errno ENOENT).
// Throws Error(kIo) naming the folder on any other failure (a name that is
// no folder, a symbolic link included, is ENOTDIR), and when the sync after
// the removal fails.
bool RemoveDirectory(Directory& parent, const std::string& name, SyncParent sync = SyncParent::kNo);

// Gives the folder open as `dir` the owner and group of `like` (a table's
// status), so whoever owns the table reaches what is kept in it: the owner
// and group where this process may set them, else the group alone (an owner
// may give a folder a group it belongs to), else nothing. Refused changes
// are no error: the folder then keeps its maker's identity. True when the
// owner and the group were both given.
bool GiveOwnerOf(const Directory& dir, const struct ::stat& like);

// ---------------------------------------------------------------------------
// Other names, copies and syncs.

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

// Removes a file and syncs its directory; a missing file is fine.
void RemoveFile(const std::string& path, Directory& dir);

}  // namespace tambril
