// Work run beside the calling thread, on a thread of a small pool of parked
// threads: a check starts a task or two, and a program that runs thousands of
// short checks does not pay for a new thread each time. The task works for
// the starter's operation (Operation::Helping): it sees when that is stopped.
#pragma once

#include <functional>
#include <memory>

namespace ravlin {

class Beside {
 public:
  // Starts `task` on a parked thread, or on a new one when none is parked.
  // The task must not throw (catch inside it).
  explicit Beside(std::function<void()> task);
  // Waits for the task to end (unless left).
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Waits for the task to end; again is a no-op.
  void wait();
  // Whether the task has ended; nothing is waited for.
  bool ended() const;
  // Waits no longer for the task: it runs to its end on its own, after this
  // is gone. Only for a task that owns all it uses and reports no progress.
  void leave() { left_ = true; }
  // Waits for the task to end with the operation's heartbeat meanwhile
  // (KeepReporting), so the user may still cancel: then it throws as that
  // does, and the task, told so, ends before this is destroyed.
  void waitReporting();

  struct Job;

 private:
  std::shared_ptr<Job> job_;
  bool left_ = false;
};

}  // namespace ravlin
