// Writing files and folders through the file layer (output_files.h): every
// call is reported to the installed io::Hooks (io_calls.h), so tests can
// fail it or record it.
#include "tambril/output_files.h"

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
#include "tambril/input_file.h"
#include "tambril/io_calls.h"
#include "tambril/large_memory.h"
#include "tambril/names.h"
#include "tambril/replacement.h"
#include "tambril/table_lock.h"

namespace tambril {
namespace {

using io::Event;
using io::Op;
using io::detail::After;
using io::detail::Before;
using io::detail::CreateTemporary;
using io::detail::ErrnoText;
using io::detail::Hash;
using io::detail::Io;
using io::detail::kBufferBytes;
using io::detail::OpenRegular;
using io::detail::ReadOrThrow;
using io::detail::Sync;
using io::detail::Unlink;
using io::detail::WriteAll;

// Write-back of a new file: in steps of this size, each waited for when the
// one this far ahead of it has started.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;
constexpr std::uint64_t kWriteBackLag = 3 * kWriteBackStep;

}  // namespace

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

std::size_t RemoveTemporaries(const std::string& target) {
  const std::string directory = DirectoryOf(target), name = BaseName(target);
  std::vector<std::string> doomed;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (IsTemporaryOf(e->d_name, name)) doomed.push_back(e->d_name);
    ::closedir(d);
  }
  std::size_t removed = 0;
  for (const std::string& entry : doomed) {
    const std::string p = directory + "/" + entry;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Event unlink{.op = Op::kUnlink, .path = p.c_str()};
    if (Before(unlink) == 0 && ::unlink(p.c_str()) == 0) {
      After(unlink);
      ++removed;
    }
  }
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

bool MakeDirectory(Directory& parent, const std::string& name, unsigned mode, int* error) {
  const std::string path = parent.path() + "/" + name;
  const Event mkdir{.op = Op::kMkdir, .path = path.c_str()};
  if (!Before(mkdir) && ::mkdirat(parent.fd(), name.c_str(), static_cast<mode_t>(mode)) == 0) {
    After(mkdir);
    return true;
  }
  if (errno == EEXIST) return false;
  if (error) *error = errno;
  Io(path + ": cannot create the directory: " + ErrnoText());
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) Io("cannot create a directory without a name");
  bool made = false;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) {
      // A folder there is gone through (a link to one as well), a missing
      // one is made; one another process made meanwhile is there too.
      const std::string folder = path.substr(0, end);
      struct stat st;
      const bool there = ::stat(folder.c_str(), &st) == 0;
      made = !there && MakeDirectory(folder, mode);
      if (!made && (there || ::stat(folder.c_str(), &st) == 0) && !S_ISDIR(st.st_mode))
        Io(folder + ": cannot create the directory: something else than a folder stands there");
    }
    at = end + 1;
  }
  return made;
}

bool RemoveDirectory(Directory& parent, const std::string& name, SyncParent syncParent) {
  const std::string path = parent.path() + "/" + name;
  const Event rmdir{.op = Op::kRmdir, .path = path.c_str()};
  if (Before(rmdir) || ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0) {
    // The system may say "exists" for a folder that is not empty.
    if (errno == ENOTEMPTY || errno == EEXIST) {
      errno = ENOTEMPTY;
      return false;
    }
    if (errno == ENOENT) return false;
    Io(path + ": cannot remove the folder: " + ErrnoText());
  }
  After(rmdir);
  if (syncParent == SyncParent::kYes) parent.sync();
  return true;
}

bool GiveOwnerOf(const Directory& dir, const struct ::stat& like) {
  const Event chown{.op = Op::kChown, .fd = dir.fd(), .path = dir.path().c_str()};
  if (Before(chown)) return false;
  if (::fchown(dir.fd(), like.st_uid, like.st_gid) == 0) {
    After(chown);
    return true;
  }
  if (::fchown(dir.fd(), static_cast<uid_t>(-1), like.st_gid) == 0) After(chown);
  return false;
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

void RemoveFile(const std::string& path, Directory& dir) {
  if (!Unlink(path)) {
    if (errno == ENOENT) return;
    Io(path + ": cannot remove: " + ErrnoText());
  }
  dir.sync();
}

}  // namespace tambril
