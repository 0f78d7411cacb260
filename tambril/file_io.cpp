/*
 * Prepares and guards the replacement of a table file: it names temporary files and repair
 * folders, recognises run folders of earlier repairs, decides which file a replacement targets,
 * gives a new file the mode and owner of the one it replaces, and locks a table with flock.
 * Operations that go through io::detail::Before and After let installed hooks veto or observe
 * them. TableLock opens the file, claims it in a process-wide registry, then retries a
 * non-blocking flock every 20 ms until a deadline, reporting progress to the calling thread's
 * LockWaitObserver. Once locked it records the file's identity, size and modification time, which
 * checkUnchanged later compares against the path.
 */
#include "tambril/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <xxhash.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tambril/error.h"
#include "tambril/identity.h"
#include "tambril/io_calls.h"

namespace tambril {

// With these ignored, a write to a closed pipe or past the file size limit fails with EPIPE or
// EFBIG instead of ending the process.
void IgnoreWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace io {
namespace {
// Null means no hooks; Before and After read it with acquire ordering.
std::atomic<Hooks*> g_hooks{nullptr};
}  // namespace

// Returns the hooks it replaces, so a caller can put them back.
Hooks* SetHooks(Hooks* hooks) { return g_hooks.exchange(hooks); }

namespace detail {
// A nonzero result is an errno value that makes the operation fail as though the system had
// refused it; it is stored in errno so callers that report errno, such as through ErrnoText, see
// it.
int Before(const Event& event) {
  Hooks* h = g_hooks.load(std::memory_order_acquire);
  if (!h) return 0;
  const int error = h->before(event);
  if (error) errno = error;
  return error;
}
void After(const Event& event) {
  if (Hooks* h = g_hooks.load(std::memory_order_acquire)) h->after(event);
}
}  // namespace detail
}  // namespace io

// "a/b" gives "a", "/x" gives "/", "x" gives ".".
std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "a/b" gives "b"; a path ending in '/' gives "".
std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace


// Sixteen lowercase hex digits of XXH64 with seed 0; the 24-byte buffer holds them and the
// terminator.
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
      // The mask is octal: a umask of 022 gives 0666 & ~022 = 0644.
      const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
      return static_cast<mode_t>(0666 & ~mask);
    }
  return 0644;
}

// Names up to 200 bytes are used whole; longer ones keep their first 200 bytes plus "~" and the
// hash of the whole name, so two long names sharing a prefix still get different stems.
std::string TemporaryStem(const std::string& name) {
  if (name.size() <= 200) return name;
  return name.substr(0, 200) + "~" + NameHash(name);
}

}  // namespace

// A leading '.' hides the file; the six X's are the part IsTemporaryOf accepts as any six
// characters.
std::string TemporaryTemplate(const std::string& directory, const std::string& name) {
  return directory + "/." + TemporaryStem(name) + ".XXXXXX" + kTemporarySuffix;
}

bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string stem = TemporaryStem(name);
  const std::string suffix = kTemporarySuffix;
  // Exact shape: '.', stem, '.', six characters of any kind, suffix. The length test comes first,
  // so each index and compare below stays inside the entry.
  return entry.size() == 1 + stem.size() + 1 + 6 + suffix.size() && entry[0] == '.' &&
         entry.compare(1, stem.size(), stem) == 0 && entry[1 + stem.size()] == '.' &&
         entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names are gathered before any unlink, and the directory is closed first, so removal never runs
// during readdir. An unreadable directory removes nothing and gives 0.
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
    // Only regular files are removed: lstat keeps a symbolic link or directory with a matching
    // name.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const io::Event unlink{.op = io::Op::kUnlink, .path = p.c_str()};
    // A hook veto or a failed unlink leaves the file and is not counted.
    if (io::detail::Before(unlink) == 0 && ::unlink(p.c_str()) == 0) {
      io::detail::After(unlink);
      ++removed;
    }
  }
  return removed;
}

std::string RepairFolderPath(const std::string& table) {
  const std::string base = BaseName(table);
  // ".repair" is 7 bytes, so this keeps the last component within 255 bytes; otherwise 200 bytes
  // of the base, '.', 16 hex digits and ".repair" make 224.
  if (base.size() + 7 <= 255) return table + ".repair";
  return table.substr(0, table.size() - base.size()) + base.substr(0, 200) + "." + NameHash(base) + ".repair";
}

namespace {

bool Digits(const std::string& s, std::size_t from, std::size_t count) {
  // A range running past the end of s is not digits.
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

bool ParseRunName(const std::string& name, std::string* stamp, std::uint32_t* sequence) {
  // The first 16 characters: eight digits, 'T', six digits, 'Z'.
  if (name.size() < 16 || !Digits(name, 0, 8) || name[8] != 'T' || !Digits(name, 9, 6) || name[15] != 'Z') return false;
  std::uint32_t seq = 1;
  if (name.size() > 16) {
    // An optional "-N" where N has one to seven digits and no leading zero; "-02" is refused here
    // and "-1" below, since a bare name already stands for sequence 1.
    if (name[16] != '-' || name.size() > 24 || name.size() < 18 || name[17] == '0' || !Digits(name, 17, name.size() - 17))
      return false;
    seq = static_cast<std::uint32_t>(std::strtoul(name.c_str() + 17, nullptr, 10));
    if (seq < 2) return false;
  }
  if (stamp) *stamp = name.substr(0, 16);
  if (sequence) *sequence = seq;
  return true;
}

bool IsRepairFolderName(const std::string& name) {
  // At least one character must come before ".repair".
  return name.size() > 7 && name.compare(name.size() - 7, 7, ".repair") == 0;
}

// Only the two nearest levels count: the parent ends in ".repair", or the grandparent does and the
// parent is a run name. Both the directory as written and its realpath form are tried, so a link
// into a repair folder is caught.
bool InsideRepairFolder(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  std::vector<std::string> folders = {dir};
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    folders.push_back(real);
    std::free(real);
  }
  for (const std::string& f : folders) {
    const std::string parent = BaseName(f);
    const std::string grand = BaseName(DirectoryOf(f));
    if (IsRepairFolderName(parent) || (IsRepairFolderName(grand) && ParseRunName(parent, nullptr, nullptr))) return true;
  }
  return false;
}

// Wider than InsideRepairFolder: any ancestor component ending in ".repair", in the normalised
// absolute path or its weakly_canonical form. A path that cannot be made absolute counts as
// outside.
bool UnderRepairFolder(const std::string& path) {
  namespace fs = std::filesystem;
  if (InsideRepairFolder(path)) return true;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::vector<fs::path> forms = {absolute};
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (!ec) forms.push_back(resolved);
  for (const fs::path& form : forms)
    for (const fs::path& part : form.parent_path()) {
      if (IsRepairFolderName(part.string())) return true;
    }
  return false;
}

std::string ResolvedTable(const std::string& path) {
  struct stat st;
  // Only a symbolic link at the path is followed; a regular file, a missing path or an lstat
  // failure give the path unchanged.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link: nothing stands behind it
  std::string target = real;
  std::free(real);
  return target;
}

// Returns the file a replacement should be written over, or throws kAccess when the replacement
// must not happen. A missing target or one that is not a regular file is returned unchecked.
std::string PrepareReplacement(const std::string& path) {
  const std::string target = ResolvedTable(path);
  if (InsideRepairFolder(target))
    throw Error(ErrorKind::kAccess, target + ": lies inside a repair folder: it is a backup or side table of an "
                                             "earlier run, kept as it is; copy it elsewhere to work on it");
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return target;
  if (!S_ISREG(st.st_mode)) return target;
  // ENOENT is let through: the file went away after stat, which is not a permission refusal.
  if (!MayAccess(target, W_OK) && errno != ENOENT)
    throw Error(ErrorKind::kAccess, target + ": the table file is read-only (" + ErrnoText() +
                                        "); it is not replaced. Make it writable first if it should change");
  if (st.st_nlink > 1) {
    // Its own backups (in the run folders of its repair folder) are names
    // the table may have; any other name is someone else's.
    nlink_t own = 1;
    // own starts at 1 for the table's own name; each regular file in a run folder with the same
    // device and inode adds one. With st_nlink 3 and one backup found, own is 2 and one other name
    // remains, so it throws.
    const std::string folder = RepairFolderPath(target);
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* run = ::readdir(d)) {
        // Skips ".", ".." and hidden entries; entries that are not directories fail opendir and
        // are skipped.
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

// Mode bits are copied without setuid and setgid. Each call's failure is ignored: the file keeps
// what the system allowed.
void TakeIdentity(int fd, const struct ::stat& st) {
  ::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  // Where permitted (the owner keeps a file; root keeps anyone's). A group
  // alone may be set by an owner who belongs to it.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
}

void TakeIdentity(int fd, const std::string& like) {
  struct stat st;
  // No file to copy from: the umask-based default, such as 0644.
  if (like.empty()) {
    ::fchmod(fd, DefaultMode());
    return;
  }
  // A symbolic link put at the name lends nothing: the owner alone may read
  // the new file then, since what it stands for is unknown.
  if (::lstat(like.c_str(), &st) == 0 && S_ISREG(st.st_mode)) TakeIdentity(fd, st);
  else ::fchmod(fd, DefaultMode() & 0600);
}

std::chrono::milliseconds LockWait() {
  if (const char* text = std::getenv("MENDWELL_LOCK_WAIT")) {
    char* end = nullptr;
    // Decimal seconds, fractions allowed: "1.5" waits 1500 ms. Unparsable text, a negative value
    // or more than a day falls back to 30 seconds.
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
  // The same "major:minor:inode" text /proc/locks prints, with major and minor in two-digit hex.
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  std::vector<long> holders;
  // At most 100000 lines are read; a repeated pid is kept once.
  for (int lines = 0; lines < 100000 && std::getline(locks, line); ++lines) {
    // "1: FLOCK  ADVISORY  WRITE 12345 08:01:1234567 0 EOF"
    char type[16], advisory[16], access[16], device[64];
    long pid = 0;
    // %*[^:]: skips the leading lock number; lines of another shape are skipped.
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
  // Reads at most 64 bytes and stops at the first newline.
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

// Observers stack per thread: each saves the one before and puts it back when destroyed, so they
// must end in reverse order of creation.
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
  // Device and inode name the file whatever path reached it.
  std::uint64_t device, inode;
  LockMode mode;
};
std::mutex g_heldMutex;
std::vector<HeldLock> g_held;

}  // namespace

// A missing file is not an error: the constructor returns holding no descriptor, which the
// destructor and checkUnchanged take as nothing held.
TableLock::TableLock(const std::string& path, LockMode mode) : mode_(mode) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + LockWait();
  auto nextReport = started + kLockWaitReport;
  const LockWaitObserver* observer = LockWaitObserver::Current();
  // Non-blocking, so this loop keeps the deadline and the reports.
  const int operation = (mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    // Opened for writing where the user may (never written): on a network
    // file system an exclusive lock needs a file open for writing.
    // A reader opens it read-only: it may check a table it cannot write.
    const io::Event open{.op = io::Op::kOpen, .path = path.c_str()};
    int fd = -1;
    if (io::detail::Before(open) == 0) {
      if (mode == LockMode::kExclusive) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      // An exclusive lock falls back to read-only for any failure but ENOENT; a shared lock opens
      // read-only from the start. O_NONBLOCK stops open from waiting on a special file, which
      // fstat then refuses.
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
      // Two shared locks may coexist; any pair with an exclusive side is refused at once, since
      // flock on a second descriptor would wait on this same process until the deadline.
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
      // Claimed before flock; each failed or retried attempt undoes it with release().
      g_held.push_back({device_, inode_, mode_});
    }
    if (::flock(fd, operation) != 0) {
      const int why = errno;
      ::close(fd);
      release();
      // EWOULDBLOCK means another holder and EINTR a signal; both retry, anything else is an I/O
      // error.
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
      // The observer is asked at most once per kLockWaitReport; a false answer cancels the wait.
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
    // Success only when the path still names the locked file; its size and modification time
    // become the baseline for checkUnchanged. Otherwise the loop retries on the new file, keeping
    // the first deadline.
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
  // Nothing was locked, so there is nothing to compare.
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
  // Removes just one matching entry: several shared locks of one file each register once and each
  // release takes its own.
  for (auto it = g_held.begin(); it != g_held.end(); ++it)
    if (it->device == device_ && it->inode == inode_ && it->mode == mode_) {
      g_held.erase(it);
      break;
    }
}

TableLock::~TableLock() {
  // No descriptor means release() already ran or nothing was claimed.
  if (fd_ < 0) return;
  release();
  ::close(fd_);
}

}  // namespace tambril
