// A second process that holds a table's lock (an exclusive flock, as a
// writer holds it) from construction until the holder is destroyed, when it
// is killed. The process is named "lockholder", as a waiting program's
// reports should then name it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace mendwell::test {

class LockHolder {
 public:
  explicit LockHolder(const std::string& table) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "lockholder");
      const int fd = ::open(table.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    const bool locked = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!locked) throw std::runtime_error("the second process could not lock " + table);
  }
  ~LockHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace mendwell::test
