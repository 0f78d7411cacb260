/*
 * Carries out the POSIX file work of a rebuild. Directories can be locked, synced and cleared of
 * leftover temporaries. NewFile buffers writes into a temporary file and renames it into place on
 * commit, and ScratchFile gives an unlinked file for sorting. InputFile reads a table and records
 * the byte ranges the device would not give. Each step that changes the disk calls Step first;
 * Step counts steps and, once a test has armed a fault with testing::SetFault, throws an I/O error
 * or exits the process at the chosen step. Failures surface as tambril::Error of kind kIo, except
 * where a function returns false for an expected case.
 */
#include "ravlin/rebuild_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include "ravlin/rebuild_api.h"
#include "tambril/error.h"
#include "tambril/file_io.h"

namespace ravlin {
namespace {

// The step at which to fail; 0 means no fault is armed.
std::uint64_t g_failAt = 0;
std::uint64_t g_steps = 0;
testing::FaultMode g_mode = testing::FaultMode::kThrow;

// 1 MiB is both the limit of NewFile's buffer and the chunk size of copies and comparisons.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

std::string ErrnoText() { return std::strerror(errno); }

[[noreturn]] void Io(const std::string& what) { throw tambril::Error(tambril::ErrorKind::kIo, what); }

// Loops over short writes, so 1000 bytes accepted as 600 and then 400 take two calls; EINTR
// retries, and any other error throws.
void WriteAll(int fd, const std::uint8_t* p, std::size_t n, const std::string& what) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      Io(what + ": write failed: " + ErrnoText());
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Returns fewer bytes than asked only when the file ends; any error other than EINTR throws.
std::size_t ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, const std::string& what) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      Io(what + ": read failed: " + ErrnoText());
    }
    // pread returning 0 means end of file, so got stays below size.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

namespace testing {
// Arms a fault at step failAt (0 disarms it) and restarts the count, so the steps after this call
// are numbered from 1.
void SetFault(std::uint64_t failAt, FaultMode mode) {
  g_failAt = failAt;
  g_mode = mode;
  g_steps = 0;
}
std::uint64_t StepsTaken() { return g_steps; }
}  // namespace testing

namespace rebuild {

void Step(const char* what) {
  ++g_steps;
  // With failAt 5, the first four steps pass and the fifth fails.
  if (g_failAt == 0 || g_steps != g_failAt) return;
  // _exit runs no destructors, so a NewFile's temporary stays on disk as a killed process would
  // leave it.
  if (g_mode == testing::FaultMode::kExit) ::_exit(testing::kCrashExitStatus);
  Io(std::string("injected fault at step ") + std::to_string(g_steps) + " (" + what + ")");
}

// "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps everything after the last slash, so "a/" gives an empty name.
std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Directory::Directory(const std::string& path) : path_(path) {
  // O_DIRECTORY refuses a path that is not a directory; the descriptor serves flock, fsync and the
  // *at calls.
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) Io(path + ": cannot open the directory: " + ErrnoText());
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

bool Directory::lock() {
  // Tries without blocking every 20 ms until LockWait has passed; it returns false only on that
  // timeout, and the lock lasts until the destructor closes the descriptor.
  const auto deadline = std::chrono::steady_clock::now() + tambril::LockWait();
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // A file system that cannot lock a folder (a network share): the
    // table's own lock, which every rebuild and restore takes first, still
    // keeps them apart.
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    // Still held by another process when the wait ran out.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Directory::sync() {
  Step("sync directory");
  // Syncing the directory makes a rename or unlink done in it durable.
  if (::fsync(fd_) != 0) Io(path_ + ": cannot sync the directory: " + ErrnoText());
}

// Collects the matching names first and unlinks them only after closedir, so the listing is not
// changed while it is read; a name is taken when IsTemporaryOf matches it to any one target.
std::size_t Directory::removeLeftovers(const std::vector<std::string>& targets) {
  std::vector<std::string> doomed;
  DIR* d = ::opendir(path_.c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    for (const std::string& t : targets)
      if (tambril::IsTemporaryOf(name, t)) {
        doomed.push_back(name);
        break;
      }
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const std::string& name : doomed) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW looks at a link itself, so a symlink, a directory or a name already gone
    // is skipped.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    Step("remove a leftover temporary file");
    if (::unlinkat(fd_, name.c_str(), 0) == 0) ++removed;
  }
  // The directory is synced once, and only when something was removed.
  if (removed) sync();
  return removed;
}

NewFile::NewFile(const std::string& target, Directory& dir, const std::string& like) : target_(target), dir_(dir) {
  Step("create a temporary file");
  // mkostemps fills in the template in place, keeps its final strlen(kTempSuffix) characters as
  // the suffix, and creates the file exclusively.
  temp_ = tambril::TemporaryTemplate(dir.path(), BaseName(target));
  fd_ = ::mkostemps(temp_.data(), static_cast<int>(std::strlen(kTempSuffix)), O_CLOEXEC);
  if (fd_ < 0) {
    const std::string why = ErrnoText();
    // Cleared so the destructor does not unlink a name that was never created.
    temp_.clear();
    Io(target_ + ": cannot create a file in its directory: " + why);
  }
  // The file takes the identity of like, or of the target itself when like is empty.
  tambril::TakeIdentity(fd_, like.empty() ? target : like);
  // The buffer grows with what is written, up to kBufferBytes, so a small
  // side table does not cost a large allocation.
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  // A file that was never committed is unlinked under its temporary name, so a failure part-way
  // leaves nothing behind.
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void NewFile::fail(const std::string& what) { Io(target_ + ": " + what + ": " + ErrnoText()); }

void NewFile::flush() {
  if (buffer_.empty()) return;
  Step("write");
  WriteAll(fd_, buffer_.data(), buffer_.size(), target_);
  // written_ counts only the bytes that have reached the file, not those still buffered.
  written_ += buffer_.size();
  buffer_.clear();
}

// Fills the buffer up to kBufferBytes and flushes each time it is full: 2.5 MiB written at once
// makes two 1 MiB writes and leaves 0.5 MiB buffered until flush, sync, read or commit.
void NewFile::write(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t room = kBufferBytes - buffer_.size();
    const std::size_t n = size < room ? size : room;
    buffer_.insert(buffer_.end(), data, data + n);
    data += n;
    size -= n;
    if (buffer_.size() == kBufferBytes) flush();
  }
}

void NewFile::sync() {
  flush();
  Step("sync a file");
  if (::fsync(fd_) != 0) fail("sync failed");
}

// The data is synced before the rename and the directory after it, so the target name never refers
// to data not yet on disk.
void NewFile::commit() {
  sync();
  Step("rename into place");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot move the new file into place");
  committed_ = true;
  dir_.sync();
}

// Flushes first, so the read also sees bytes that were still in the buffer.
std::size_t NewFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  flush();
  return ReadAt(fd_, offset, out, size, target_);
}

// The file is unlinked right after it is created, so its space goes when the descriptor closes,
// including when the process dies.
ScratchFile::ScratchFile(const std::string& directory) {
  Step("create a scratch file");
  std::string name = directory + "/.rebuild-scratch.XXXXXX" + kTempSuffix;
  fd_ = ::mkostemps(name.data(), static_cast<int>(std::strlen(kTempSuffix)), O_CLOEXEC);
  if (fd_ < 0) Io(directory + ": cannot create a scratch file for sorting: " + ErrnoText());
  ::unlink(name.c_str());
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::append(const std::uint8_t* data, std::size_t size) {
  Step("write a scratch file");
  WriteAll(fd_, data, size, "scratch file");
  size_ += size;
}

void ScratchFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  // Unlike the other reads, getting fewer bytes than asked throws here.
  if (ReadAt(fd_, offset, out, size, "scratch file") != size) Io("scratch file: read past its end");
}

InputFile::InputFile(const std::string& path) : path_(path) {
  // Without blocking, so a FIFO is refused below rather than waited on.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) Io(path + ": cannot open: " + ErrnoText());
  struct stat st;
  // fstat on the open descriptor checks the file that was actually opened rather than looking the
  // path up again.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    Io(path + ": is not a regular file");
  }
  // The size is taken once, at open; readAround limits its retries to it.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  return ReadAt(fd_, offset, out, size, path_);
}

// Returns false on an injected fault or a read error instead of throwing, with *got holding what
// came before; it returns true with *got below size when the file ends.
bool InputFile::tryRead(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) const {
  *got = 0;
  while (*got < size) {
    if (tambril::testing::InjectedFault()) return false;
    const ssize_t r = ::pread(fd_, out + *got, size - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

// Ranges are half-open and stay sorted and disjoint, and ranges that touch are merged: with
// [0,512) and [1024,1536) held, marking [512,1024) steps back to [0,512), extends it to [0,1024),
// then absorbs the next range to give [0,1536).
void InputFile::markUnreadable(std::uint64_t first, std::uint64_t end) const {
  // Kept sorted and merged: the salvage reads a bad place more than once.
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

// Tries the whole range in one go; only when that fails does it reread unit by unit, zero-filling
// and marking each unit that fails, so the rest is kept.
std::size_t InputFile::readAround(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t unit) const {
  std::size_t got = 0;
  if (tryRead(offset, out, size, &got)) return got;
  // Unit by unit, to lose only what the device cannot give.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ > offset ? size_ - offset : 0));
  for (std::size_t at = 0; at < wanted; at += unit) {
    const std::size_t n = std::min(unit, wanted - at);
    std::size_t part = 0;
    if (!tryRead(offset + at, out + at, n, &part)) {
      std::memset(out + at, 0, n);
      markUnreadable(offset + at, offset + at + n);
    } else if (part < n) {
      // A short unit means the file ended, so the count stops there even though later units were
      // asked for.
      return at + part;  // the file ends here
    }
  }
  return wanted;
}

// Copies in chunks of at most 1 MiB; an empty source gives an empty chunk and no loop, and a
// source that shrinks during the copy throws rather than copying less.
void CopyInto(const std::string& from, NewFile& to) {
  const InputFile in(from);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, in.size())));
  for (std::uint64_t at = 0; at < in.size();) {
    const std::size_t n = in.read(at, chunk.data(), chunk.size());
    if (n == 0) Io(from + ": the file ended at byte " + std::to_string(at) + " while it was copied");
    to.write(chunk.data(), n);
    at += n;
  }
}

// Returns true when it made the directory and false when the path already exists, whatever it is;
// any other failure stores errno in *error, when given, and throws.
bool MakeDirectory(const std::string& path, unsigned mode, int* error) {
  Step("create a directory");
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  if (errno == EEXIST) return false;
  if (error) *error = errno;
  Io(path + ": cannot create the directory: " + ErrnoText());
}

// Returns false for the errors meaning no hard link can be made here, such as EXDEV across file
// systems or EPERM; other errors throw.
bool LinkFile(const std::string& from, const std::string& to) {
  Step("link a file");
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP || errno == ENOSYS) return false;
  Io(to + ": cannot make it a second name of " + from + ": " + ErrnoText());
}

void SyncFile(const std::string& path) {
  Step("sync a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Io(path + ": cannot open: " + ErrnoText());
  const int r = ::fsync(fd);
  // errno is saved because close may change it before the message is built.
  const int e = errno;
  ::close(fd);
  if (r != 0) {
    errno = e;
    Io(path + ": cannot sync: " + ErrnoText());
  }
}

void RemoveFile(const std::string& path, Directory& dir) {
  Step("remove a file");
  if (::unlink(path.c_str()) != 0) {
    // A file already missing counts as removed, and then the directory is not synced.
    if (errno == ENOENT) return;
    Io(path + ": cannot remove: " + ErrnoText());
  }
  dir.sync();
}

// Any error while opening or reading, a missing file included, counts as a difference.
bool SameContent(const std::string& a, const std::string& b) {
  try {
    InputFile fa(a), fb(b);
    if (fa.size() != fb.size()) return false;
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, fa.size()));
    std::vector<std::uint8_t> ba(bytes), bb(bytes);
    for (std::uint64_t at = 0; at < fa.size(); at += bytes) {
      const std::size_t na = fa.read(at, ba.data(), bytes);
      const std::size_t nb = fb.read(at, bb.data(), bytes);
      // Comparing na with nb also catches a file that shrank between the size check and the read.
      if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    }
    return true;
  } catch (const tambril::Error&) {
    return false;
  }
}

// Reads at most limit bytes; *exists tells a missing file apart from one that is present but not
// read, such as a symlink or a non-regular file.
std::string ReadSmallFile(const std::string& path, std::size_t limit, bool* exists) {
  *exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A symlink (ELOOP) stands where the file should: present, but unread.
    *exists = errno != ENOENT;
    return {};
  }
  *exists = true;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // The string is sized to limit and then cut to what was read, so a read error gives an empty
  // string with *exists still true.
  std::string out(limit, '\0');
  std::size_t got = 0;
  try {
    got = ReadAt(fd, 0, reinterpret_cast<std::uint8_t*>(out.data()), limit, path);
  } catch (const tambril::Error&) {
    got = 0;
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace rebuild
}  // namespace ravlin
