#include "ravlin/verify/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ravlin/api/progress.h"
#include "tambril/identity.h"

namespace ravlin {

struct Beside::Job {
  std::function<void()> task;
  // The starter's file-system identity: a parked thread may have been made
  // before the starter took a table owner's (tambril::ActingAs).
  tambril::FsIdentity identity;
  Operation* operation = nullptr;  // the starter's, which the task works for
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

namespace {

constexpr std::size_t kMostParked = 4;

struct Worker {
  std::mutex mutex;
  std::condition_variable woken;
  std::shared_ptr<Beside::Job> job;
};

struct Pool {
  std::mutex mutex;
  std::vector<Worker*> parked;
};

// Never destroyed: parked threads still wait on their workers when the
// program exits. A child of fork() has none of its parent's threads, so it
// starts with an empty pool.
Pool* pool = nullptr;
std::once_flag poolMade;

Pool& ThePool() {
  std::call_once(poolMade, [] {
    pool = new Pool;
    ::pthread_atfork(nullptr, nullptr, [] { pool = new Pool; });
  });
  return *pool;
}

void Serve(Worker* w) {
  for (;;) {
    std::shared_ptr<Beside::Job> job;
    {
      std::unique_lock<std::mutex> lock(w->mutex);
      w->woken.wait(lock, [&] { return w->job != nullptr; });
      job = std::move(w->job);
      w->job = nullptr;
    }
    {
      const tambril::TakingFsIdentity as(job->identity);
      const Operation::Helping helping(job->operation);
      job->task();
    }
    job->task = nullptr;  // what the task held goes before the waiter goes on
    {
      const std::lock_guard<std::mutex> lock(job->mutex);
      job->done = true;
    }
    job->ended.notify_all();
    job.reset();
    Pool& p = ThePool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    if (p.parked.size() >= kMostParked) break;
    p.parked.push_back(w);
  }
  delete w;
}

}  // namespace

Beside::Beside(std::function<void()> task) : job_(std::make_shared<Job>()) {
  job_->task = std::move(task);
  job_->identity = tambril::CurrentFsIdentity();
  job_->operation = Operation::Current();
  Worker* w = nullptr;
  {
    Pool& p = ThePool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.parked.empty()) {
      w = p.parked.back();
      p.parked.pop_back();
    }
  }
  if (w) {
    {
      const std::lock_guard<std::mutex> lock(w->mutex);
      w->job = job_;
    }
    w->woken.notify_one();
    return;
  }
  w = new Worker;
  w->job = job_;
  try {
    std::thread(Serve, w).detach();
  } catch (...) {
    delete w;
    throw;
  }
}

Beside::~Beside() {
  if (!left_) wait();
}

bool Beside::ended() const {
  const std::lock_guard<std::mutex> lock(job_->mutex);
  return job_->done;
}

void Beside::wait() {
  std::unique_lock<std::mutex> lock(job_->mutex);
  job_->ended.wait(lock, [&] { return job_->done; });
}

void Beside::waitReporting() {
  std::unique_lock<std::mutex> lock(job_->mutex);
  while (!job_->ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return job_->done; })) {
    lock.unlock();
    KeepReporting();
    lock.lock();
  }
}

}  // namespace ravlin
