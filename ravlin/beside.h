// Work run beside the calling thread, on a thread of a small pool of parked
// threads: a check starts a task or two, and a program that runs thousands of
// short checks does not pay for a new thread each time.
#pragma once

#include <functional>
#include <memory>

namespace ravlin {

class Beside {
 public:
  // Starts `task` on a parked thread, or on a new one when none is parked.
  // The task must not throw (catch inside it).
  explicit Beside(std::function<void()> task);
  // Waits for the task to end.
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Waits for the task to end; again is a no-op.
  void wait();

  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

}  // namespace ravlin
