// File-system steps of a rebuild. Every step that changes the file system
// goes through Step(), where the crash-safety tests inject faults, and no
// existing path is ever opened for writing: new files are created with
// O_EXCL under a temporary name beside their target (".<name>.XXXXXX.rvtmp")
// and renamed over it, so a symlink at the target is replaced, never followed,
// and a target holds its old content or the complete new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tambril/file_io.h"

namespace ravlin::rebuild {

// Counts one file-system step; at the injected step it throws
// tambril::Error(kIo) or ends the process (rebuild_api.h, testing::SetFault).
void Step(const char* what);

std::string DirectoryOf(const std::string& path);
std::string BaseName(const std::string& path);

// The suffix of temporary files, so a later run can recognise the leftovers of
// an interrupted one (tambril/file_io.h names them).
inline constexpr const char* kTempSuffix = tambril::kTemporarySuffix;

// A directory held open: to sync it after renames, and to keep a second
// rebuild out of it while this one runs (an exclusive flock).
class Directory {
 public:
  explicit Directory(const std::string& path);  // throws tambril::Error(kIo)
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  const std::string& path() const { return path_; }
  // False when another process holds the lock for longer than the lock
  // wait (tambril::LockWait).
  bool lock();
  int fd() const { return fd_; }
  void sync();  // a step
  // Removes the temporary files a crashed run left for any of `targets`
  // (plain names in this directory); returns how many were removed.
  std::size_t removeLeftovers(const std::vector<std::string>& targets);

 private:
  std::string path_;
  int fd_ = -1;
};

// A new file that becomes `target` on commit(); destroyed uncommitted, it
// leaves nothing behind. Its descriptor stays open (read/write) until
// destruction, so the bytes written can be read back.
class NewFile {
 public:
  // The new file takes the identity (mode, owner, group) of `like`, or of
  // the target it replaces when `like` is empty (tambril::TakeIdentity).
  NewFile(const std::string& target, Directory& dir, const std::string& like = {});  // a step; throws tambril::Error(kIo)
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(const std::uint8_t* data, std::size_t size);  // a step per buffer flushed
  void sync();    // flushes and fsyncs (steps)
  void commit();  // sync, rename over the target, sync the directory (steps)
  // Reads back bytes already written (flushing first).
  std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t size);
  std::uint64_t size() const { return written_ + buffer_.size(); }
  const std::string& target() const { return target_; }
  // True once the file stands at its target (the rename happened, whether or
  // not the directory sync after it did).
  bool committed() const { return committed_; }

 private:
  void flush();
  [[noreturn]] void fail(const std::string& what);

  std::string target_;
  std::string temp_;
  Directory& dir_;
  int fd_ = -1;
  bool committed_ = false;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// An unnamed scratch file in a directory (created, then unlinked at once, so
// it disappears however the run ends), appended to and read back at offsets.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& directory);  // a step
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  void append(const std::uint8_t* data, std::size_t size);  // a step
  void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A file opened read-only, read at offsets (short at its end).
class InputFile {
 public:
  explicit InputFile(const std::string& path);  // throws tambril::Error(kIo)
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const { return size_; }
  std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
  // The same, but a part the device cannot read (EIO and the like) is read
  // again `unit` bytes at a time, and a unit that still fails reads as
  // zeros and is added to unreadable() (as [first, end) byte ranges, merged),
  // so a salvage goes on around it. Each read counts as an injectable step
  // (tambril::testing::InjectedFault).
  std::size_t readAround(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t unit) const;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& unreadable() const { return unreadable_; }
  const std::string& path() const { return path_; }

 private:
  // One pread that may fail (false, with errno) as a device error would.
  bool tryRead(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) const;
  void markUnreadable(std::uint64_t first, std::uint64_t end) const;

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable_;
};

// Creates the directory `path` (a step) with `mode`; false when something
// already stands there (its kind unchecked). Throws tambril::Error(kIo)
// otherwise, with errno kept in `error` when not null.
bool MakeDirectory(const std::string& path, unsigned mode, int* error = nullptr);

// Makes `to` a second name of the file `from` (following a symlink at
// `from`), a step. False when the file system cannot give a file a second
// name there (no hard links, too many links, another device): the caller
// copies instead. Throws tambril::Error(kIo) on any other failure.
bool LinkFile(const std::string& from, const std::string& to);

// Flushes a file's data to the device (a step); the file is only read.
void SyncFile(const std::string& path);

// Writes the whole of the file `from` into `to` (not committed).
void CopyInto(const std::string& from, NewFile& to);

// Removes a file (a step) and syncs its directory; a missing file is fine.
void RemoveFile(const std::string& path, Directory& dir);

// True when both paths are readable regular files with the same bytes.
bool SameContent(const std::string& a, const std::string& b);

// A small text file read whole (at most `limit` bytes); nullopt-like empty
// result with `exists` false when there is none. Does not follow a symlink.
std::string ReadSmallFile(const std::string& path, std::size_t limit, bool* exists);

}  // namespace ravlin::rebuild
