// Progress of one phase, reported through the engine's callback only when the
// whole percentage changes; finish() always ends the phase at 100.
#pragma once

#include <cstdint>

#include "nex/callback.h"

namespace ravlin {

// While one lives, PhaseProgress reports nothing on this thread: for a check
// run inside another operation, which reports its own phases.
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
  PhaseProgress(std::uint8_t phase, std::uint64_t total) : phase_(phase), total_(total ? total : 1) {}

  void advance(std::uint64_t by = 1) { set(done_ + by); }
  void set(std::uint64_t done) {
    done_ = done;
    const auto percent = static_cast<int>(done_ >= total_ ? 100 : done_ * 100 / total_);
    if (percent != shown_) {
      shown_ = percent;
      if (!QuietProgress::quiet) nex::ReportProgress(phase_, static_cast<std::uint16_t>(percent), "");
    }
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
  std::uint64_t done_ = 0;
  int shown_ = -1;
};

}  // namespace ravlin
