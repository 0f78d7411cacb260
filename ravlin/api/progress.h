// Progress of the library's operations, and the user's way to stop them.
//
// An Operation carries one call of the library (a check, a rebuild, reading
// a table's header) on the thread that runs it. Its reports go to one
// routine (the engine's kCallbackProgress routine, or the C++ call's own);
// an answer that asks to stop makes the report throw
// tambril::Error(kCancelled) there, on the operation's own thread, and marks
// the operation stopped: the threads working for it (Beside tasks, and
// those that install it with Operation::Helping) see the mark at their next
// step and end their part early, and never deliver a report themselves. A
// table lock the operation waits for is reported as kPhaseWaiting, and the
// same answer gives the wait up.
//
// PhaseProgress reports one phase only when its whole percentage changes,
// and, when the phase goes on for kHeartbeat without one, the last report
// again: a routine is asked often enough to stop even a phase that moves
// slowly. finish() always ends the phase at 100.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "nex/callback.h"
#include "tambril/error.h"
#include "tambril/file_io.h"

namespace ravlin {

// At most this long between two reports while an operation works.
inline constexpr std::chrono::milliseconds kHeartbeat{250};

class Operation {
 public:
  // Takes a report (phase, percent, message); true asks the operation to
  // stop. Empty: nex::ReportProgress, answered by the registered routine.
  using Routine = std::function<bool(std::uint8_t phase, std::uint16_t percent, std::string_view message)>;

  // `cancelled`: what the error a cancel throws says (naming the table,
  // and what became of it).
  explicit Operation(Routine routine = {}, std::string cancelled = "the operation was cancelled")
      : routine_(std::move(routine)),
        cancelled_(std::move(cancelled)),
        thread_(std::this_thread::get_id()),
        previous_(current_),
        lockWaits_([this](const std::string& holders, std::chrono::milliseconds waited) {
          return keepWaiting(holders, waited);
        }) {
    current_ = this;
  }
  ~Operation() { current_ = previous_; }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // The operation this thread runs or works for, or nullptr.
  static Operation* Current() { return current_; }

  // Delivers a report. On a thread working for the operation nothing is
  // delivered (the routine expects its caller's thread): the report only
  // looks whether the operation was stopped. Throws Error(kCancelled) when
  // it was, or when the routine answers so (before commit()).
  void report(std::uint8_t phase, std::uint16_t percent, std::string_view message) {
    if (!own()) {
      throwIfStopped();
      return;
    }
    throwIfStopped();
    last_ = {phase, percent, std::string(message)};
    reported_ = true;
    lastReport_ = CoarseNow();
    if (ask(phase, percent, message)) stop();
  }

  // Called often from work that may go on for long without a report: on
  // the operation's thread, the last report again once kHeartbeat has passed
  // without one; on a thread working for it, a look at the mark. Throws as
  // report() does.
  void beat() {
    if (!own() || !reported_) {
      throwIfStopped();
      return;
    }
    if (CoarseNow() - lastReport_ >= kHeartbeat) {
      const Last again = last_;
      report(again.phase, again.percent, again.message);
    } else {
      throwIfStopped();
    }
  }

  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // From here on the operation goes on to its end whatever the routine
  // answers: what it changes is being put in place.
  void commit() { committed_.store(true, std::memory_order_relaxed); }

  // While one lives, this thread works for `operation` (which may be null):
  // a Beside task, a thread an operation starts for its own part.
  class Helping {
   public:
    explicit Helping(Operation* operation) : previous_(current_) { current_ = operation; }
    ~Helping() { current_ = previous_; }
    Helping(const Helping&) = delete;
    Helping& operator=(const Helping&) = delete;

   private:
    Operation* previous_;
  };

 private:
  struct Last {
    std::uint8_t phase = 0;
    std::uint16_t percent = 0;
    std::string message;
  };

  bool own() const { return std::this_thread::get_id() == thread_; }
  bool committed() const { return committed_.load(std::memory_order_relaxed); }

  // A clock cheap enough to read at every step of a walk (beat() may be
  // called for every record), exact to a few milliseconds.
  static std::chrono::nanoseconds CoarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  // The routine's answer: true to stop.
  bool ask(std::uint8_t phase, std::uint16_t percent, std::string_view message) const {
    const bool stop = routine_ ? routine_(phase, percent, message) : nex::ReportProgress(phase, percent, message) != 0;
    return stop && !committed();
  }

  void throwIfStopped() const {
    if (stopped() && !committed()) throw tambril::Error(tambril::ErrorKind::kCancelled, cancelled_);
  }

  [[noreturn]] void stop() {
    stopped_.store(true, std::memory_order_relaxed);
    throw tambril::Error(tambril::ErrorKind::kCancelled, cancelled_);
  }

  // The table lock's question while it waits: reported as kPhaseWaiting.
  bool keepWaiting(const std::string& holders, std::chrono::milliseconds waited) {
    const auto seconds = static_cast<std::uint16_t>(std::min<long long>(waited.count() / 1000, 100));
    const bool several = holders.find(", process ") != std::string::npos;
    const std::string message = "Waiting for " + (holders.empty() ? std::string("another process") : holders) +
                                (several ? ", which hold the table" : ", which holds the table");
    if (!ask(nex::kPhaseWaiting, seconds, message)) return true;
    stopped_.store(true, std::memory_order_relaxed);
    return false;
  }

  Routine routine_;
  std::string cancelled_;
  std::thread::id thread_;
  Operation* previous_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> committed_{false};
  bool reported_ = false;
  Last last_;
  std::chrono::nanoseconds lastReport_{};
  tambril::LockWaitObserver lockWaits_;  // last: installed once the rest is ready

  inline static thread_local Operation* current_ = nullptr;
};

// Operation::beat() of the operation this thread runs or works for, if any:
// for long stretches of work that report nothing of their own.
inline void KeepReporting() {
  if (Operation* operation = Operation::Current()) operation->beat();
}

// While one lives, PhaseProgress reports nothing on this thread: for a check
// run inside another operation, which reports its own phases. (It still
// stops when the operation is stopped.)
class QuietProgress {
 public:
  QuietProgress() : previous_(quiet) { quiet = true; }
  ~QuietProgress() { quiet = previous_; }
  QuietProgress(const QuietProgress&) = delete;
  QuietProgress& operator=(const QuietProgress&) = delete;
  inline static thread_local bool quiet = false;

 private:
  bool previous_;
};

class PhaseProgress {
 public:
  PhaseProgress(std::uint8_t phase, std::uint64_t total)
      : phase_(phase), total_(total ? total : 1), operation_(Operation::Current()) {}

  void advance(std::uint64_t by = 1) { set(done_ + by); }
  void set(std::uint64_t done) {
    done_ = done;
    const auto percent = static_cast<int>(done_ >= total_ ? 100 : done_ * 100 / total_);
    if (percent != shown_ && !QuietProgress::quiet) {
      shown_ = percent;
      const auto shown = static_cast<std::uint16_t>(percent);
      if (operation_) operation_->report(phase_, shown, "");
      else nex::ReportProgress(phase_, shown, "");
      return;
    }
    shown_ = percent;
    if (operation_) operation_->beat();
  }
  void finish() { set(total_); }
  // Steps on one at a time up to `done`, so the reports are those a walk
  // advancing by one would have made (for a walk counted on another thread).
  void advanceTo(std::uint64_t done) {
    while (done_ < done) advance();
  }

 private:
  std::uint8_t phase_;
  std::uint64_t total_;
  Operation* operation_;
  std::uint64_t done_ = 0;
  int shown_ = -1;
};

}  // namespace ravlin
