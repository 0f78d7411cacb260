// What the engine's progress routine moves: one gauge per phase of a run.
// The main window implements it; the routine below it in the program knows
// only this interface, never the window.
#pragma once

#include <string>

namespace mendwell {

enum class ProgressPhase { kHeader, kIndexes, kData, kRebuild };

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // A report for `phase`: `percent` of it is done (0 to 100).
  virtual void ShowProgress(ProgressPhase phase, int percent) = 0;
  // The run waits for another process to let go of the table: `seconds`
  // so far; `holder` says which process holds it, in the library's words.
  virtual void ShowWaiting(int seconds, const std::string& holder) {
    (void)seconds;
    (void)holder;
  }
  // Called after every report: lets the view repaint and take the input
  // that gives the run up. True asks the run to stop.
  virtual bool Pump() { return false; }
};

}  // namespace mendwell
