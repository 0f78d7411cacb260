// What the engine's progress routine moves: one gauge per phase of a run.
// The main window implements it; the routine below it in the program knows
// only this interface, never the window.
#pragma once

namespace mendwell {

enum class ProgressPhase { kHeader, kIndexes, kData, kRebuild };

class ProgressView {
 public:
  virtual ~ProgressView() = default;
  // A report for `phase`: `percent` of it is done (0 to 100).
  virtual void ShowProgress(ProgressPhase phase, int percent) = 0;
};

}  // namespace mendwell
