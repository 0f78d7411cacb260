// Reading and writing files through the file layer: every call is reported
// to the installed io::Hooks (io_calls.h), so tests can fail it or record it.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/io_calls.h"
#include "tambril/large_memory.h"

#include <xxhash.h>

namespace tambril {
namespace {

using io::Event;
using io::Op;
using io::detail::After;
using io::detail::Before;

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Write-back of a new file: in steps of this size, each waited for when the
// one this far ahead of it has started.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;
constexpr std::uint64_t kWriteBackLag = 3 * kWriteBackStep;

std::string ErrnoText() { return std::strerror(errno); }

[[noreturn]] void Io(const std::string& what) { throw Error(ErrorKind::kIo, what); }

// Without blocking, so a FIFO or a device is refused below rather than
// waited on; -1 with errno on failure, EINVAL for a file that is no
// regular file.
int OpenRegular(const std::string& path, int flags, std::uint64_t* size, int dirFd = AT_FDCWD,
                const char* name = nullptr) {
  const Event open{.op = Op::kOpen, .path = path.c_str()};
  if (Before(open)) return -1;
  const int fd = ::openat(dirFd, name ? name : path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  After(open);
  return fd;
}

// One pread per call until `size` bytes or the end; false (errno set) on an
// error of the device.
bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const Event read{.op = Op::kRead, .fd = fd, .offset = offset + *got, .size = size - *got};
    if (Before(read)) return false;
    const ssize_t r = ::pread(fd, out + *got, size - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

std::size_t ReadOrThrow(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, const std::string& what) {
  std::size_t got = 0;
  if (!ReadAt(fd, offset, out, size, &got)) Io(what + ": read failed: " + ErrnoText());
  return got;
}

void WriteAll(int fd, std::uint64_t offset, const std::uint8_t* p, std::size_t n, const std::string& what) {
  const Event write{.op = Op::kWrite, .fd = fd, .offset = offset, .data = p, .size = n};
  if (Before(write)) Io(what + ": write failed: " + ErrnoText());
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      Io(what + ": write failed: " + ErrnoText());
    }
    done += static_cast<std::size_t>(w);
  }
  After(write);
}

bool Sync(int fd, const char* path, Op op) {
  const Event sync{.op = op, .fd = fd, .path = path};
  if (Before(sync) || ::fsync(fd) != 0) return false;
  After(sync);
  return true;
}

// A new file in the directory `dirFd` from a template path whose file name
// ends in "XXXXXX" and the temporary suffix (the X's are replaced by the
// name taken); created with O_EXCL and O_NOFOLLOW, so nothing that stands
// there, a symbolic link included, is opened. -1 with errno on failure.
int CreateTemporary(std::string& name, int dirFd = AT_FDCWD) {
  const Event create{.op = Op::kCreate, .path = name.c_str()};
  if (Before(create)) return -1;
  const std::size_t x = name.size() - std::strlen(kTemporarySuffix) - 6;
  const std::size_t base = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t r = 0;
    if (::getentropy(&r, sizeof r) != 0)
      r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull +
          static_cast<std::uint64_t>(::getpid());
    for (int i = 0; i < 6; ++i, r /= 62) name[x + static_cast<std::size_t>(i)] = kLetters[r % 62];
    const char* at = dirFd == AT_FDCWD ? name.c_str() : name.c_str() + base;
    const int fd = ::openat(dirFd, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      After({.op = Op::kCreate, .fd = fd, .path = name.c_str()});
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// `failable` false: a cleanup that must happen even where tests inject
// faults (it is still reported after it happened).
bool Unlink(const std::string& path, bool failable = true, int dirFd = AT_FDCWD) {
  const Event unlink{.op = Op::kUnlink, .path = path.c_str()};
  const char* at = dirFd == AT_FDCWD || path.rfind('/') == std::string::npos ? path.c_str()
                                                                              : path.c_str() + path.rfind('/') + 1;
  if ((failable && Before(unlink)) || ::unlinkat(dirFd, at, 0) != 0) return false;
  After(unlink);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = OpenRegular(path, O_RDONLY, &size_);
  if (fd_ < 0) Io(path + (errno == EINVAL ? std::string(": is not a regular file") : ": cannot open: " + ErrnoText()));
}

InputFile::InputFile(const Directory& dir, const std::string& name) : path_(dir.path() + "/" + name) {
  fd_ = OpenRegular(path_, O_RDONLY | O_NOFOLLOW, &size_, dir.fd(), name.c_str());
  if (fd_ < 0)
    Io(path_ + (errno == EINVAL ? std::string(": is not a regular file")
                : errno == ELOOP ? std::string(": is a symbolic link, which is not followed here")
                                 : ": cannot open: " + ErrnoText()));
}

InputFile::InputFile(int fd, const std::string& path) : path_(path) {
  struct stat st;
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) Io(path + ": cannot open: " + ErrnoText());
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) Io(path + ": is not a regular file");
  size_ = static_cast<std::uint64_t>(st.st_size);
}

bool InputFile::sameFileAs(const Directory& dir, const std::string& name) const {
  struct stat a, b;
  return ::fstat(fd_, &a) == 0 && ::fstatat(dir.fd(), name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool InputFile::sameFileAs(int fd) const {
  struct stat a, b;
  return ::fstat(fd_, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  return ReadOrThrow(fd_, offset, out, size, path_);
}

bool InputFile::tryRead(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) const {
  return ReadAt(fd_, offset, out, size, got);
}

void InputFile::markUnreadable(std::uint64_t first, std::uint64_t end) const {
  if (first >= end) return;
  const std::lock_guard<std::mutex> guard(unreadableMutex_);
  // Kept sorted and merged: a check or a salvage reads a bad place more than once.
  auto it = std::lower_bound(unreadable_.begin(), unreadable_.end(), std::make_pair(first, std::uint64_t{0}));
  if (it != unreadable_.begin() && std::prev(it)->second >= first) --it;
  if (it != unreadable_.end() && it->first <= end) {
    it->first = std::min(it->first, first);
    it->second = std::max(it->second, end);
    while (std::next(it) != unreadable_.end() && std::next(it)->first <= it->second) {
      it->second = std::max(it->second, std::next(it)->second);
      unreadable_.erase(std::next(it));
    }
    return;
  }
  unreadable_.insert(it, {first, end});
}

std::size_t InputFile::readAround(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t unit) const {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ > offset ? size_ - offset : 0));
  std::memset(out + wanted, 0, size - wanted);
  std::size_t got = 0;
  if (!tryRead(offset, out, wanted, &got)) {
    // Unit by unit, to lose only what the device cannot give.
    got = 0;
    for (std::size_t at = 0; at < wanted; at += unit) {
      const std::size_t n = std::min(unit, wanted - at);
      std::size_t part = 0;
      if (!tryRead(offset + at, out + at, n, &part)) {
        std::memset(out + at, 0, n);
        markUnreadable(offset + at, offset + at + n);
      } else if (part < n) {
        got = at + part;
        break;
      }
      got = at + n;
    }
  }
  if (got < wanted) {
    // The file ended early: it shrank after it was opened.
    std::memset(out + got, 0, wanted - got);
    markUnreadable(offset + got, offset + wanted);
  }
  return wanted;
}

bool InputFile::changed() const {
  if (!unreadable_.empty()) return true;
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_;
}

std::string DescribeRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& [first, end] : ranges) {
    if (shown == 8) {
      out += " and " + std::to_string(ranges.size() - shown) + " more ranges";
      break;
    }
    out += (shown++ ? ", " : "bytes ") + std::to_string(first) + " to " + std::to_string(end - 1);
  }
  return out;
}

bool SameContent(const std::string& a, const std::string& b) {
  try {
    InputFile fa(a), fb(b);
    if (fa.size() != fb.size()) return false;
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, fa.size()));
    std::vector<std::uint8_t> ba(bytes), bb(bytes);
    for (std::uint64_t at = 0; at < fa.size(); at += bytes) {
      const std::size_t na = fa.read(at, ba.data(), bytes);
      const std::size_t nb = fb.read(at, bb.data(), bytes);
      if (na != nb || na == 0 || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    }
    return true;
  } catch (const Error&) {
    return false;
  }
}

// ---------------------------------------------------------------------------

Directory::Directory(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) Io(path + ": cannot open the directory: " + ErrnoText());
}

Directory::Directory(const Directory& parent, const std::string& name) : path_(parent.path() + "/" + name) {
  fd_ = ::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    struct stat st;
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      throw Error(ErrorKind::kCorruption,
                  path_ + (S_ISLNK(st.st_mode) ? ": is a symbolic link where a folder belongs; it is not followed"
                                               : ": stands where a folder belongs, and is not a folder"));
    errno = e;
    Io(path_ + ": cannot open the directory: " + ErrnoText());
  }
}

DIR* Directory::list() const {
  const int listed = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return nullptr;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    const int e = errno;
    ::close(listed);
    errno = e;
  }
  return d;
}

uid_t Directory::owner() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) Io(path_ + ": cannot read the folder's owner: " + ErrnoText());
  return st.st_uid;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

bool Directory::lock() {
  const auto deadline = std::chrono::steady_clock::now() + LockWait();
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // A file system that cannot lock a folder (a network share): the
    // table's own lock, which every rebuild and restore takes first, still
    // keeps them apart.
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Directory::lockedElsewhere() const {
  if (::flock(fd_, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd_, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

void Directory::sync() {
  if (!Sync(fd_, path_.c_str(), Op::kSyncDir)) Io(path_ + ": cannot sync the directory: " + ErrnoText());
}

std::size_t Directory::removeLeftovers(const std::vector<std::string>& targets) {
  std::vector<std::string> doomed;
  DIR* d = list();
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    for (const std::string& t : targets)
      if (IsTemporaryOf(name, t)) {
        doomed.push_back(name);
        break;
      }
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const std::string& name : doomed) {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Unlink(path_ + "/" + name, true, fd_)) ++removed;
  }
  if (removed) sync();
  return removed;
}

// ---------------------------------------------------------------------------

NewFile::NewFile(const std::string& target, Directory& dir, const std::string& like, Replace replace)
    : target_(target), dir_(&dir), replace_(replace) {
  create(like);
}

NewFile::NewFile(const std::string& target, Replace replace, const std::string& like)
    : target_(target), ownDir_(std::make_unique<Directory>(DirectoryOf(target))), replace_(replace) {
  dir_ = ownDir_.get();
  create(like);
}

void NewFile::create(const std::string& like) {
  name_ = BaseName(target_);
  temp_ = TemporaryTemplate(dir_->path(), name_);
  fd_ = CreateTemporary(temp_, dir_->fd());
  if (fd_ < 0) {
    const std::string why = ErrnoText();
    temp_.clear();
    Io(target_ + ": cannot create a file in its directory: " + why);
  }
  if (!like.empty()) {
    TakeIdentity(fd_, like);
  } else {
    // The file it replaces lends its identity; something else at the name
    // (a symbolic link someone put there) lends nothing, and its target's
    // mode is never taken.
    struct stat st;
    if (::fstatat(dir_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      TakeIdentity(fd_, st);
    else
      TakeIdentity(fd_, std::string());
  }
  // The buffer grows with what is written, up to kBufferBytes, so a small
  // side table does not cost a large allocation.
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) Unlink(temp_, false, dir_->fd());
}

void NewFile::fail(const std::string& what) { Io(target_ + ": " + what + ": " + ErrnoText()); }

void NewFile::flush() {
  if (buffer_.empty()) return;
  writeOut(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void NewFile::writeOut(const std::uint8_t* data, std::size_t size) {
  WriteAll(fd_, written_, data, size, target_);
  written_ += size;
  writeBack();
}

// A large file is handed to the device as it is written, a step at a time,
// and the steps already on their way are waited for and dropped from the
// page cache. The sync at the end then has little left to do, and the file
// does not fill memory with dirty pages that the kernel throttles the
// writer for. Durability still rests on that sync alone.
void NewFile::writeBack() {
  if (!streaming_) return;
  while (written_ - handedOff_ >= kWriteBackStep) {
    const auto start = static_cast<off_t>(handedOff_);
    if (::sync_file_range(fd_, start, static_cast<off_t>(kWriteBackStep), SYNC_FILE_RANGE_WRITE) != 0) {
      if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) {
        streaming_ = false;  // a file system that cannot: the sync does it all
        return;
      }
      // A write-back error seen here may not be reported again to the sync.
      fail("write failed");
    }
    handedOff_ += kWriteBackStep;
    if (handedOff_ >= kWriteBackLag) {
      const auto old = static_cast<off_t>(handedOff_ - kWriteBackLag);
      if (::sync_file_range(fd_, old, static_cast<off_t>(kWriteBackStep),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        fail("write failed");
      ::posix_fadvise(fd_, old, static_cast<off_t>(kWriteBackStep), POSIX_FADV_DONTNEED);
    }
  }
}

void NewFile::write(const std::uint8_t* data, std::size_t size) {
  if (size >= kBufferBytes) {
    // Large enough to go as it is, without a copy into the buffer.
    flush();
    writeOut(data, size);
    return;
  }
  while (size > 0) {
    const std::size_t room = kBufferBytes - buffer_.size();
    const std::size_t n = size < room ? size : room;
    if (buffer_.size() + n > buffer_.capacity())
      ReservePrefaulted(buffer_, std::min(kBufferBytes, std::max(buffer_.size() + n, 2 * buffer_.capacity())));
    buffer_.insert(buffer_.end(), data, data + n);
    data += n;
    size -= n;
    if (buffer_.size() == kBufferBytes) flush();
  }
}

void NewFile::writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  if (offset < this->size()) throw std::logic_error(target_ + ": a write ahead behind the end");
  WriteAll(fd_, offset, data, size, target_);
}

void NewFile::skipTo(std::uint64_t offset) {
  if (offset < size()) throw std::logic_error(target_ + ": a skip backwards");
  flush();
  written_ = offset;
  writeBack();
}

void NewFile::sync() {
  flush();
  if (!Sync(fd_, temp_.c_str(), Op::kSync)) fail("sync failed");
}

void NewFile::commit() {
  sync();
  if (lock_) lock_->checkUnchanged(target_);
  if (replace_ == Replace::kExisting) {
    const Event rename{.op = Op::kRename, .path = temp_.c_str(), .to = target_.c_str()};
    if (Before(rename) || ::renameat(dir_->fd(), BaseName(temp_).c_str(), dir_->fd(), name_.c_str()) != 0)
      fail("cannot move the new file into place");
    After(rename);
  } else {
    // A rename that refuses an existing target, so an existing file is never
    // replaced; where the file system cannot, link() refuses it too (and
    // the temporary name is removed after).
    const Event rename{.op = Op::kRename, .path = temp_.c_str(), .to = target_.c_str()};
    if (Before(rename)) fail("cannot move the new file into place");
    bool linked = false, renamed = false;
    const int d = dir_->fd();
    const std::string tempName = BaseName(temp_);
    if (::renameat2(d, tempName.c_str(), d, name_.c_str(), RENAME_NOREPLACE) != 0) {
      const bool unsupported = errno == EINVAL || errno == ENOSYS;
      if (unsupported) linked = ::linkat(d, tempName.c_str(), d, name_.c_str(), 0) == 0;
      if (unsupported && !linked && (errno == EPERM || errno == ENOTSUP || errno == ENOSYS)) {
        // Neither an exclusive rename nor links (some shares and FAT): a
        // plain rename, when nothing stands there just before it.
        struct stat st;
        if (::fstatat(d, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
        else renamed = ::renameat(d, tempName.c_str(), d, name_.c_str()) == 0;
      }
      if (!linked && !renamed) {
        if (errno == EEXIST) throw Error(ErrorKind::kExists, target_ + ": already exists");
        fail("cannot move the new file into place");
      }
    }
    if (linked) {
      After({.op = Op::kLink, .path = temp_.c_str(), .to = target_.c_str()});
      // A second name left behind would make the table look hard-linked
      // (and so not replaceable) from now on.
      if (!Unlink(temp_, false, d)) {
        committed_ = true;
        fail("the new file is in place, but its temporary name " + temp_ + " could not be removed");
      }
    } else {
      After(rename);
    }
  }
  committed_ = true;
  try {
    dir_->sync();
  } catch (const Error& e) {
    Io(target_ + ": the new file is in place, but " + e.what());
  }
}

bool NewFile::withdraw() {
  struct stat mine, there;
  if (!committed_ || fd_ < 0 || ::fstat(fd_, &mine) != 0 ||
      ::fstatat(dir_->fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_dev != there.st_dev ||
      mine.st_ino != there.st_ino || !Unlink(target_, false, dir_->fd()))
    return false;
  committed_ = false;
  temp_.clear();
  try {
    dir_->sync();
  } catch (const Error&) {
  }
  return true;
}

std::size_t NewFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  flush();
  return ReadOrThrow(fd_, offset, out, size, target_);
}

// ---------------------------------------------------------------------------

ScratchFile::ScratchFile(const std::string& directory) {
  std::string name = directory + "/.scratch.XXXXXX" + kTemporarySuffix;
  fd_ = CreateTemporary(name);
  if (fd_ < 0) Io(directory + ": cannot create a scratch file for sorting: " + ErrnoText());
  Unlink(name, false);
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::append(const std::uint8_t* data, std::size_t size) {
  WriteAll(fd_, size_, data, size, "scratch file");
  size_ += size;
}

void ScratchFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  if (ReadOrThrow(fd_, offset, out, size, "scratch file") != size) Io("scratch file: read past its end");
}

// ---------------------------------------------------------------------------

bool MakeDirectory(const std::string& path, unsigned mode, int* error) {
  const Event mkdir{.op = Op::kMkdir, .path = path.c_str()};
  if (!Before(mkdir) && ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
    After(mkdir);
    return true;
  }
  if (errno == EEXIST) return false;
  if (error) *error = errno;
  Io(path + ": cannot create the directory: " + ErrnoText());
}

bool MakeDirectory(Directory& parent, const std::string& name, unsigned mode) {
  const std::string path = parent.path() + "/" + name;
  const Event mkdir{.op = Op::kMkdir, .path = path.c_str()};
  if (!Before(mkdir) && ::mkdirat(parent.fd(), name.c_str(), static_cast<mode_t>(mode)) == 0) {
    After(mkdir);
    return true;
  }
  if (errno == EEXIST) return false;
  Io(path + ": cannot create the directory: " + ErrnoText());
}

bool LinkOpenFile(int fd, const std::string& from, Directory& dir, const std::string& name) {
  const std::string to = dir.path() + "/" + name;
  const Event link{.op = Op::kLink, .path = from.c_str(), .to = to.c_str()};
  // The open file itself through its /proc name: no path to it is looked
  // up again, so whatever now stands at `from` is never what is linked.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!Before(link) && ::linkat(AT_FDCWD, self.c_str(), dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    After(link);
    return true;
  }
  if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP || errno == ENOSYS ||
      errno == ENOENT || errno == EACCES)
    return false;
  Io(to + ": cannot make it a second name of " + from + ": " + ErrnoText());
}

void SyncFile(const std::string& path) {
  const int fd = OpenRegular(path, O_RDONLY, nullptr);
  if (fd < 0) Io(path + ": cannot open: " + ErrnoText());
  const bool synced = Sync(fd, path.c_str(), Op::kSync);
  const int e = errno;
  ::close(fd);
  if (!synced) {
    errno = e;
    Io(path + ": cannot sync: " + ErrnoText());
  }
}

namespace {

// An XXH3-64 hash taken a chunk at a time.
class Hash {
 public:
  Hash() : state_(XXH3_createState(), &XXH3_freeState) {
    if (!state_) throw std::bad_alloc();
    XXH3_64bits_reset(state_.get());
  }
  void add(const std::uint8_t* data, std::size_t size) { XXH3_64bits_update(state_.get(), data, size); }
  std::uint64_t digest() const { return XXH3_64bits_digest(state_.get()); }

 private:
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state_;
};

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> CopyInto(const InputFile& in, NewFile& to,
                                                               std::uint64_t* checksum) {
  std::optional<Hash> hash;
  if (checksum) hash.emplace();
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, in.size())));
  for (std::uint64_t at = 0; at < in.size();) {
    const std::size_t n = in.readAround(at, chunk.data(), chunk.size());
    if (hash) hash->add(chunk.data(), n);
    to.write(chunk.data(), n);
    at += n;
  }
  if (hash) *checksum = hash->digest();
  return in.unreadable();
}

std::uint64_t FileChecksum(const InputFile& in) {
  Hash hash;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, in.size())));
  for (std::uint64_t at = 0; at < in.size();) {
    const ssize_t n = ::pread(in.fd_, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Io(in.path() + ": read failed: " + ErrnoText());
    if (n == 0) Io(in.path() + ": the file ended before its size when it was opened");
    hash.add(chunk.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return hash.digest();
}

void RemoveFile(const std::string& path, Directory& dir) {
  if (!Unlink(path)) {
    if (errno == ENOENT) return;
    Io(path + ": cannot remove: " + ErrnoText());
  }
  dir.sync();
}

}  // namespace tambril
