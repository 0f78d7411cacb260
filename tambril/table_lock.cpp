// The table lock and the wait for it (table_lock.h).
#include "tambril/table_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tambril/error.h"
#include "tambril/io_calls.h"

namespace tambril {

using io::detail::ErrnoText;

std::chrono::milliseconds LockWait() {
  if (const char* text = std::getenv("MENDWELL_LOCK_WAIT")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds >= 0 && seconds <= 86400) return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  return std::chrono::seconds(30);
}

namespace {

// The processes that hold a lock on the file, from /proc/locks (none when
// the system does not say).
std::vector<long> LockHolders(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  std::vector<long> holders;
  for (int lines = 0; lines < 100000 && std::getline(locks, line); ++lines) {
    // "1: FLOCK  ADVISORY  WRITE 12345 08:01:1234567 0 EOF"
    char type[16], advisory[16], access[16], device[64];
    long pid = 0;
    if (std::sscanf(line.c_str(), "%*[^:]: %15s %15s %15s %ld %63s", type, advisory, access, &pid, device) != 5) continue;
    if (std::string(device) != id || pid <= 0) continue;
    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  }
  return holders;
}

// The program a process runs, from /proc/PID/comm (at most its 16 bytes;
// "" once the process is gone). A process names itself: anything but
// printable ASCII shows as '?'.
std::string ProcessName(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string name;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) name += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
  return name;
}

// "process 1234 (tambril), process 99": who holds a table, as a person reads it.
std::string DescribeHolders(const std::vector<long>& pids) {
  std::string out;
  for (const long pid : pids) {
    if (!out.empty()) out += ", ";
    out += "process " + std::to_string(pid);
    const std::string name = ProcessName(pid);
    if (!name.empty()) out += " (" + name + ")";
  }
  return out;
}

thread_local const LockWaitObserver* g_lockWaitObserver = nullptr;

}  // namespace

LockWaitObserver::LockWaitObserver(Waiting waiting) : waiting_(std::move(waiting)), previous_(g_lockWaitObserver) {
  g_lockWaitObserver = this;
}

LockWaitObserver::~LockWaitObserver() { g_lockWaitObserver = previous_; }

const LockWaitObserver* LockWaitObserver::Current() { return g_lockWaitObserver; }

namespace {

// The table locks this process holds, to refuse one that would wait for
// the process itself.
struct HeldLock {
  std::uint64_t device, inode;
  LockMode mode;
};
std::mutex g_heldMutex;
std::vector<HeldLock> g_held;

}  // namespace

TableLock::TableLock(const std::string& path, LockMode mode) : mode_(mode) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + LockWait();
  auto nextReport = started + kLockWaitReport;
  const LockWaitObserver* observer = LockWaitObserver::Current();
  const int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    // Opened for writing where the user may (never written): on a network
    // file system an exclusive lock needs a file open for writing.
    // A reader opens it read-only: it may check a table it cannot write.
    const io::Event open{.op = io::Op::kOpen, .path = path.c_str()};
    int fd = -1;
    if (io::detail::Before(open) == 0) {
      if (mode == LockMode::kExclusive) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 && (mode == LockMode::kShared || errno != ENOENT))
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw Error(ErrorKind::kIo, path + ": cannot open: " + ErrnoText());
    }
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      throw Error(ErrorKind::kIo, path + ": is not a regular file");
    }
    {
      // Checked and claimed in one step, so two threads cannot both pass.
      const std::lock_guard<std::mutex> guard(g_heldMutex);
      for (const HeldLock& h : g_held)
        if (h.device == held.st_dev && h.inode == held.st_ino &&
            (mode == LockMode::kExclusive || h.mode == LockMode::kExclusive)) {
          ::close(fd);
          throw Error(ErrorKind::kLocked, path + ": this program already has the table open" +
                                              (h.mode == LockMode::kExclusive ? " to change it" : " to read it") +
                                              "; it must let go of it first");
        }
      device_ = held.st_dev;
      inode_ = held.st_ino;
      g_held.push_back({device_, inode_, mode_});
    }
    if (::flock(fd, operation) != 0) {
      const int why = errno;
      ::close(fd);
      release();
      if (why != EWOULDBLOCK && why != EINTR) {
        errno = why;
        throw Error(ErrorKind::kIo, path + ": cannot lock: " + ErrnoText());
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        std::string holders;
        for (const long pid : LockHolders(held)) holders += (holders.empty() ? "" : ", ") + std::to_string(pid);
        throw Error(ErrorKind::kLocked, path + (mode == LockMode::kExclusive ? ": another process is using the table"
                                                                              : ": another process is writing the table") +
                                            (holders.empty() ? std::string() : " (process " + holders + ")") +
                                            "; try again when it has finished");
      }
      if (observer && now >= nextReport) {
        const std::vector<long> pids = LockHolders(held);
        const std::string holders = DescribeHolders(pids);
        if (!observer->waiting(holders, std::chrono::duration_cast<std::chrono::milliseconds>(now - started)))
          throw Error(ErrorKind::kCancelled, path + ": the wait for the table was given up" +
                                                 (holders.empty() ? std::string()
                                                                  : "; " + holders + (pids.size() > 1 ? " hold it" : " holds it")));
        nextReport = std::chrono::steady_clock::now() + kLockWaitReport;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The path may have been given to a new file (the previous holder
    // replaced the table) while this one waited: lock that one instead.
    struct stat now;
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      fd_ = fd;
      size_ = static_cast<std::uint64_t>(now.st_size);
      modifiedSeconds_ = now.st_mtim.tv_sec;
      modifiedNanoseconds_ = now.st_mtim.tv_nsec;
      return;
    }
    ::close(fd);
    release();
  }
}

void TableLock::checkUnchanged(const std::string& path) const {
  if (fd_ < 0) return;
  struct stat now;
  if (::stat(path.c_str(), &now) != 0)
    throw Error(ErrorKind::kIo, path + ": another program removed or moved the table while this one worked on it (" +
                                    ErrnoText() + "); nothing was put in its place");
  if (now.st_dev != device_ || now.st_ino != inode_)
    throw Error(ErrorKind::kIo, path + ": another program put a new file in the table's place while this one worked "
                                       "on it, without taking the table's lock; that file is left as it is");
  if (static_cast<std::uint64_t>(now.st_size) != size_ || now.st_mtim.tv_sec != modifiedSeconds_ ||
      now.st_mtim.tv_nsec != modifiedNanoseconds_)
    throw Error(ErrorKind::kIo, path + ": another program wrote into the table while this one worked on it, without "
                                       "taking the table's lock; the table is left as that program wrote it");
}

void TableLock::release() {
  const std::lock_guard<std::mutex> guard(g_heldMutex);
  for (auto it = g_held.begin(); it != g_held.end(); ++it)
    if (it->device == device_ && it->inode == inode_ && it->mode == mode_) {
      g_held.erase(it);
      break;
    }
}

TableLock::~TableLock() {
  if (fd_ < 0) return;
  release();
  ::close(fd_);
}

}  // namespace tambril
