// Guaranteed-cleanup blocks of the two commands, innermost released first:
// the run itself (hourglass, then the input queued meanwhile discarded) and
// the registered progress routine.
#pragma once

#include <cstdint>

#include "app/queued_input.h"
#include "app/nexutil.h"
#include "vcl/screen.h"

namespace mendwell {

// One run of Verify or Rebuild, held for the whole handler. The hourglass
// shows from start to end, always ending at the default cursor. When the run
// ends, normally or by an exception, the input that reached `window` while
// the run blocked the event loop is discarded, still under the hourglass: a
// click queued while busy must never start a second run once the first ends.
// The buttons stay enabled throughout, as the window's layout has them.
class CommandRun {
 public:
  explicit CommandRun(QWidget& window) : window_(window) { vcl::Screen().setCursor(vcl::crHourGlass); }
  ~CommandRun() {
    DiscardQueuedInput(window_);
    vcl::Screen().setCursor(vcl::crDefault);
  }
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

 private:
  QWidget& window_;
};

// Runs `body` with the progress routine registered, and removes it however
// `body` ends. When removing it fails, that later error is the one that
// leaves, replacing any error already ending the command.
template <class Body>
void WithProgress(TNexUtil& util, ProgressView& view, Body&& body) {
  util.RegisterProgress(view);
  try {
    body();
  } catch (...) {
    util.UnregisterProgress();
    throw;
  }
  util.UnregisterProgress();
}

// Ends the library session and opens a fresh one into the same handle.
void RestartLibrarySession(TNexUtil& util);

// The Verify outcome message for an error level; the level is compared as an
// unsigned number, so a negative one is not a level.
const char* VerifyOutcome(std::int32_t level);

}  // namespace mendwell
