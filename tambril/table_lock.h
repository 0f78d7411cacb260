// The table lock: how two processes on one table never lose each other's
// work, how long one waits for the other, and who hears about the wait.
//
// Every writer of a table holds an exclusive lock from its first read of the
// table to the rename that replaces it, and every reader a shared one while
// it reads (a flock on the table file itself), so two processes never lose
// each other's work. The lock is the open file's: it dies with its process,
// and it stays with the replaced file, so a process that got it checks that
// the path still names that file and starts again on the new one when it
// does not. A table that is locked is waited for a bounded time
// ($MENDWELL_LOCK_WAIT seconds, default 30), then refused with
// Error(kLocked) naming the holder's process where the system tells it.
// A missing file is not locked (nothing to lose); other open failures throw
// Error(kIo), a FIFO or device Error(kIo) at once.
//
// Within one process, a reader inside a writer reads under the writer's
// lock and takes none of its own. A lock this process could only get by
// waiting for itself (an exclusive one while it holds any other on the
// file, or any while it holds the exclusive one) is refused at once with
// Error(kLocked), instead of waiting out the lock wait.
//
// A wait is never silent to whoever listens: the LockWaitObserver installed
// on the waiting thread is told who holds the table every kLockWaitReport,
// and may give the wait up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tambril {

enum class LockMode { kShared, kExclusive };
// How long a lock is waited for: $MENDWELL_LOCK_WAIT seconds, default 30.
std::chrono::milliseconds LockWait();

// How often a waiting TableLock tells the observer; the first time is one
// period into the wait, so a lock let go at once goes unmentioned.
inline constexpr std::chrono::milliseconds kLockWaitReport{250};

// While one lives, the table locks this thread waits for tell it how the wait
// goes (the one installed last hears; the one before it again once it is
// gone). The file layer only asks; what is shown, and to whom, is the
// observer's.
class LockWaitObserver {
 public:
  // `holders`: who holds the table, as "process 1234 (tambril)", several
  // joined by ", ", or "" when the system does not say; `waited`: since the
  // wait began. Returns false to give the wait up: the lock then throws
  // Error(kCancelled) naming the table and its holders. Called on the
  // waiting thread, holding nothing; it must not throw.
  using Waiting = std::function<bool(const std::string& holders, std::chrono::milliseconds waited)>;

  explicit LockWaitObserver(Waiting waiting);
  ~LockWaitObserver();
  LockWaitObserver(const LockWaitObserver&) = delete;
  LockWaitObserver& operator=(const LockWaitObserver&) = delete;

  bool waiting(const std::string& holders, std::chrono::milliseconds waited) const {
    return waiting_(holders, waited);
  }
  // The observer this thread's lock waits tell, or nullptr.
  static const LockWaitObserver* Current();

 private:
  Waiting waiting_;
  const LockWaitObserver* previous_;
};

class TableLock {
 public:
  TableLock(const std::string& path, LockMode mode);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  // False when there was no file to lock.
  bool held() const { return fd_ >= 0; }
  // The locked file, open: what a writer keeps or copies as its backup, so
  // that no path to the table is looked up again for it.
  int fd() const { return fd_; }
  // Throws Error(kIo) unless `path` still names the locked file as it was
  // when the lock was taken (its size and modification time): a program
  // that takes no lock may have put another file there, or written into
  // this one, and a writer must then not put its result over that work.
  // Nothing is checked when no file was locked.
  void checkUnchanged(const std::string& path) const;

 private:
  void release();  // this lock's entry in the process's list of held locks

  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
  std::uint64_t size_ = 0;
  std::int64_t modifiedSeconds_ = 0, modifiedNanoseconds_ = 0;
  LockMode mode_;
};

}  // namespace tambril
