#include "tambril/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <xxhash.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tambril/error.h"

namespace tambril {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kWriteBuffer = 4 << 20;

std::uint64_t g_failAt = 0;
std::uint64_t g_failCount = 1;
std::uint64_t g_steps = 0;

}  // namespace

namespace testing {
void SetIoFault(std::uint64_t failAt, std::uint64_t count) {
  g_failAt = failAt;
  g_failCount = count;
  g_steps = 0;
}
std::uint64_t IoStepsTaken() { return g_steps; }
bool InjectedFault() {
  ++g_steps;
  if (g_failAt == 0 || g_steps < g_failAt || g_steps - g_failAt >= g_failCount) return false;
  errno = EIO;
  return true;
}
}  // namespace testing

using testing::InjectedFault;

std::string NameHash(const std::string& text) {
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(XXH64(text.data(), text.size(), 0)));
  return hash;
}

namespace {

// 0666 less the process's umask, read without changing it (umask() would
// change it for every thread while it looks); 0644 where the system does not
// tell.
mode_t DefaultMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) {
      const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
      return static_cast<mode_t>(0666 & ~mask);
    }
  return 0644;
}

std::string TemporaryStem(const std::string& name) {
  if (name.size() <= 200) return name;
  return name.substr(0, 200) + "~" + NameHash(name);
}

}  // namespace

std::string TemporaryTemplate(const std::string& directory, const std::string& name) {
  return directory + "/." + TemporaryStem(name) + ".XXXXXX" + kTemporarySuffix;
}

bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string stem = TemporaryStem(name);
  const std::string suffix = kTemporarySuffix;
  return entry.size() == 1 + stem.size() + 1 + 6 + suffix.size() && entry[0] == '.' &&
         entry.compare(1, stem.size(), stem) == 0 && entry[1 + stem.size()] == '.' &&
         entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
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
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

std::string RepairFolderPath(const std::string& table) {
  const std::string base = BaseName(table);
  if (base.size() + 7 <= 255) return table + ".repair";
  return table.substr(0, table.size() - base.size()) + base.substr(0, 200) + "." + NameHash(base) + ".repair";
}

namespace {

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

bool ParseRunName(const std::string& name, std::string* stamp, std::uint32_t* sequence) {
  if (name.size() < 16 || !Digits(name, 0, 8) || name[8] != 'T' || !Digits(name, 9, 6) || name[15] != 'Z') return false;
  std::uint32_t seq = 1;
  if (name.size() > 16) {
    if (name[16] != '-' || name.size() > 24 || name.size() < 18 || name[17] == '0' || !Digits(name, 17, name.size() - 17))
      return false;
    seq = static_cast<std::uint32_t>(std::strtoul(name.c_str() + 17, nullptr, 10));
    if (seq < 2) return false;
  }
  if (stamp) *stamp = name.substr(0, 16);
  if (sequence) *sequence = seq;
  return true;
}

bool InsideRepairFolder(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  std::vector<std::string> folders = {dir};
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    folders.push_back(real);
    std::free(real);
  }
  auto isRepair = [](const std::string& name) {
    return name.size() > 7 && name.compare(name.size() - 7, 7, ".repair") == 0;
  };
  for (const std::string& f : folders) {
    const std::string parent = BaseName(f);
    const std::string grand = BaseName(DirectoryOf(f));
    if (isRepair(parent) || (isRepair(grand) && ParseRunName(parent, nullptr, nullptr))) return true;
  }
  return false;
}

std::string ResolvedTable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link: nothing stands behind it
  std::string target = real;
  std::free(real);
  return target;
}

std::string PrepareReplacement(const std::string& path) {
  const std::string target = ResolvedTable(path);
  if (InsideRepairFolder(target))
    throw Error(ErrorKind::kAccess, target + ": lies inside a repair folder: it is a backup or side table of an "
                                             "earlier run, kept as it is; copy it elsewhere to work on it");
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return target;
  if (!S_ISREG(st.st_mode)) return target;
  if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT)
    throw Error(ErrorKind::kAccess, target + ": the table file is read-only (" + ErrnoText() +
                                        "); it is not replaced. Make it writable first if it should change");
  if (st.st_nlink > 1) {
    // Its own backups (in the run folders of its repair folder) are names
    // the table may have; any other name is someone else's.
    nlink_t own = 1;
    const std::string folder = RepairFolderPath(target);
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* run = ::readdir(d)) {
        if (run->d_name[0] == '.') continue;
        const std::string runPath = folder + "/" + run->d_name;
        DIR* r = ::opendir(runPath.c_str());
        if (!r) continue;
        while (const dirent* e = ::readdir(r)) {
          struct stat other;
          if (::lstat((runPath + "/" + e->d_name).c_str(), &other) == 0 && S_ISREG(other.st_mode) &&
              other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            ++own;
        }
        ::closedir(r);
      }
      ::closedir(d);
    }
    if (st.st_nlink > own)
      throw Error(ErrorKind::kAccess, target + ": the table file has " + std::to_string(st.st_nlink - own) +
                                          " other name(s) (hard links); replacing it would leave them on the old "
                                          "version, so it is not replaced. Copy it to a file of its own first");
  }
  return target;
}

void TakeIdentity(int fd, const std::string& like) {
  struct stat st;
  if (!like.empty() && ::stat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    // Where permitted (the owner keeps a file; root keeps anyone's). A group
    // alone may be set by an owner who belongs to it.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    return;
  }
  ::fchmod(fd, DefaultMode());
}

std::chrono::milliseconds LockWait() {
  if (const char* text = std::getenv("MENDWELL_LOCK_WAIT")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds >= 0 && seconds <= 86400) return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  return std::chrono::seconds(30);
}

namespace {

// The processes that hold a lock on the file, from /proc/locks ("" when the
// system does not say).
std::string LockHolders(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line, holders;
  for (int lines = 0; lines < 100000 && std::getline(locks, line); ++lines) {
    // "1: FLOCK  ADVISORY  WRITE 12345 08:01:1234567 0 EOF"
    char type[16], advisory[16], access[16], device[64];
    long pid = 0;
    if (std::sscanf(line.c_str(), "%*[^:]: %15s %15s %15s %ld %63s", type, advisory, access, &pid, device) != 5) continue;
    if (std::string(device) != id || pid <= 0) continue;
    const std::string p = std::to_string(pid);
    if (holders.find(p) == std::string::npos) holders += (holders.empty() ? "" : ", ") + p;
  }
  return holders;
}

}  // namespace

TableLock::TableLock(const std::string& path, LockMode mode) {
  const auto deadline = std::chrono::steady_clock::now() + LockWait();
  const int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    // Opened for writing where the user may (never written): on a network
    // file system an exclusive lock needs a file open for writing.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno != ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw Error(ErrorKind::kIo, path + ": cannot open: " + ErrnoText());
    }
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      throw Error(ErrorKind::kIo, path + ": is not a regular file");
    }
    if (::flock(fd, operation) != 0) {
      const int why = errno;
      ::close(fd);
      if (why != EWOULDBLOCK && why != EINTR) {
        errno = why;
        throw Error(ErrorKind::kIo, path + ": cannot lock: " + ErrnoText());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string holders = LockHolders(held);
        throw Error(ErrorKind::kLocked, path + ": another process is writing the table" +
                                            (holders.empty() ? std::string() : " (process " + holders + ")") +
                                            "; try again when it has finished");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The path may have been given to a new file (the previous holder
    // replaced the table) while this one waited: lock that one instead.
    struct stat now;
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

TableLock::~TableLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The guarded mappings, for the SIGBUS handler: it may not lock or allocate,
// so the table is a fixed array of atomics. A slot is claimed by `used`, its
// range published by `begin` (release) and read by the handler (acquire).
struct GuardedRegion {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
  std::atomic<std::uintptr_t> firstFault{UINTPTR_MAX};  // lowest address that could not be read
  std::atomic<std::uintptr_t> lastFault{0};             // highest
};
constexpr int kRegions = 256;
GuardedRegion g_regions[kRegions];
struct sigaction g_previousBus;
std::once_flag g_handlerOnce;
std::uintptr_t g_pageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t page = g_pageSize;
  // Only a fault of this process (si_code > 0) is a read of a mapping; a
  // SIGBUS sent by another process goes on below as it would have.
  for (GuardedRegion& r : g_regions) {
    if (info->si_code <= 0) break;
    const std::uintptr_t begin = r.begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= r.end.load(std::memory_order_acquire)) continue;
    // The page that cannot be read becomes a page of zeros; the faulting
    // read then goes on, and the owner learns of it through faulted().
    void* at = reinterpret_cast<void*>(address & ~(page - 1));
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      const std::uintptr_t first = address & ~(page - 1), last = first + page;
      std::uintptr_t seen = r.firstFault.load();
      while (first < seen && !r.firstFault.compare_exchange_weak(seen, first)) {
      }
      seen = r.lastFault.load();
      while (last > seen && !r.lastFault.compare_exchange_weak(seen, last)) {
      }
      r.faulted.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not a guarded mapping: whatever handled the signal before does.
  if (g_previousBus.sa_flags & SA_SIGINFO) {
    if (g_previousBus.sa_sigaction) return g_previousBus.sa_sigaction(signal, info, context);
  } else if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN &&
             g_previousBus.sa_handler != nullptr) {
    return g_previousBus.sa_handler(signal);
  }
  ::sigaction(SIGBUS, &g_previousBus, nullptr);
  // A fault repeats when the handler returns and ends the process as before;
  // a sent signal is delivered again under the previous action.
  if (info->si_code <= 0) ::raise(signal);
}

void InstallBusHandler() {
  std::call_once(g_handlerOnce, [] {
    g_pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previousBus);
  });
}

int GuardRegion(const void* data, std::size_t size) {
  InstallBusHandler();
  for (int i = 0; i < kRegions; ++i) {
    bool expected = false;
    if (!g_regions[i].used.compare_exchange_strong(expected, true)) continue;
    g_regions[i].faulted.store(false);
    g_regions[i].firstFault.store(UINTPTR_MAX);
    g_regions[i].lastFault.store(0);
    g_regions[i].end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_release);
    g_regions[i].begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;  // more open files than slots: that file is read unguarded
}

void ReleaseRegion(int i) {
  if (i < 0) return;
  g_regions[i].begin.store(0, std::memory_order_release);
  g_regions[i].end.store(0, std::memory_order_release);
  g_regions[i].used.store(false);
}

}  // namespace

MappedFile::MappedFile(const std::string& path) : path_(path) {
  // Without blocking: a FIFO or a device at a table's path is refused below
  // instead of waiting for ever for a writer.
  int fd = InjectedFault() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw Error(ErrorKind::kIo, path + ": cannot open: " + ErrnoText());
  struct stat st;
  if (InjectedFault() || ::fstat(fd, &st) != 0) {
    std::string why = ErrnoText();
    ::close(fd);
    throw Error(ErrorKind::kIo, path + ": cannot read its size: " + why);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(ErrorKind::kIo, path + ": is not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ > 0) {
    void* p = InjectedFault() ? MAP_FAILED : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      std::string why = ErrnoText();
      ::close(fd);
      throw Error(ErrorKind::kIo, path + ": cannot map: " + why);
    }
    ::madvise(p, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(p);
    region_ = GuardRegion(data_, size_);
  }
  fd_ = fd;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> MappedFile::unreadable() const {
  if (!faulted()) return std::nullopt;
  const GuardedRegion& r = g_regions[region_];
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const std::uint64_t first = r.firstFault.load() - base;
  const std::uint64_t end = std::min<std::uint64_t>(r.lastFault.load() - base, size_);
  return std::make_pair(first, end);
}

bool MappedFile::changed() const {
  if (faulted()) return true;
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_;
}

bool MappedFile::faulted() const {
  return region_ >= 0 && g_regions[region_].faulted.load(std::memory_order_acquire);
}

void MappedFile::releaseResidentPages() const {
  if (data_) ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (fd_ >= 0) ::close(fd_);
  ReleaseRegion(region_);
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

AtomicFile::AtomicFile(std::string target, Replace replace) : target_(std::move(target)), replace_(replace) {
  temp_ = TemporaryTemplate(DirectoryOf(target_), BaseName(target_));
  fd_ = InjectedFault() ? -1 : ::mkostemps(temp_.data(), static_cast<int>(std::strlen(kTemporarySuffix)), O_CLOEXEC);
  if (fd_ < 0) {
    std::string why = ErrnoText();
    temp_.clear();
    throw Error(ErrorKind::kIo, target_ + ": cannot create a file in its directory: " + why);
  }
  TakeIdentity(fd_, target_);
  // The buffer grows with what is written, up to kWriteBuffer: a small side
  // table should not cost a 4 MiB allocation.
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(const std::string& what) {
  throw Error(ErrorKind::kIo, target_ + ": " + what + ": " + ErrnoText());
}

void AtomicFile::flush() {
  const std::uint8_t* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    ssize_t n = InjectedFault() ? -1 : ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write failed");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void AtomicFile::write(const std::uint8_t* data, std::size_t size) {
  if (buffer_.size() + size > kWriteBuffer) flush();
  if (size >= kWriteBuffer) {
    buffer_.assign(data, data + size);
    flush();
    return;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

void AtomicFile::commit() {
  flush();
  if (InjectedFault() || ::fsync(fd_) != 0) fail("sync failed");
  if (InjectedFault()) {
    ::close(fd_);
    fd_ = -1;
    errno = EIO;
    fail("close failed");
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    fail("close failed");
  }
  fd_ = -1;
  if (replace_ == Replace::kExisting) {
    if (InjectedFault() || ::rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot move the new file into place");
  } else {
    // link() refuses an existing target, so an existing file is never replaced.
    if (InjectedFault() || ::link(temp_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST) throw Error(ErrorKind::kExists, target_ + ": already exists");
      fail("cannot move the new file into place");
    }
    ::unlink(temp_.c_str());
  }
  committed_ = true;
  int dir = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tambril
