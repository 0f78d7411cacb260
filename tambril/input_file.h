// Reading a file: one reader for every table and file the system reads
// (pread with bounded buffers, never a memory map, so a device error or a
// file that shrinks is an error value and never a signal), the reading on
// around damage that a check and a salvage need, and what is said of what
// could not be read. Every open and read is reported to io::Hooks, except
// FileChecksum's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tambril {

class Directory;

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

// The XXH3-64 hash of a whole file as read now: what a run notes of its
// backup, so a backup changed since is never restored. Throws Error(kIo)
// when any of it cannot be read. A fingerprint, not data: its reads are not
// reported to io::Hooks, so it may run beside the reads tests count.
std::uint64_t FileChecksum(const InputFile& in);

}  // namespace tambril
