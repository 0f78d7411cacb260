// Guaranteed-cleanup blocks of the two commands, innermost released first:
// the run itself (hourglass, then the input queued meanwhile discarded) and
// the registered progress routine.
#pragma once

#include <QString>
#include <cstdint>

#include "app/main_window/queued_input.h"
#include "app/main_window/nexutil.h"
#include "vcl/screen.h"

namespace mendwell {

// One run of Verify or Rebuild, held for the whole handler. The hourglass
// shows from start to end, always ending at the default cursor. While it
// works, progress reports let the windows repaint and take Escape or a click
// on `cancel` (shown for the run's length) to give it up (RunInput); all
// other input is dropped. When the run ends, normally or by an exception,
// the input that reached any window of the program meanwhile is discarded,
// still under the hourglass: a click queued while busy must never start a
// second run once the first ends. One covers every window: runs are not
// nested, so the hourglass ends with the run. The buttons stay enabled throughout, as the window's
// layout has them.
class CommandRun {
 public:
  explicit CommandRun(QWidget& window, QWidget* cancel = nullptr)
      : cancel_(cancel), input_(window, cancel) {
    vcl::Screen().setCursor(vcl::crHourGlass);
    if (cancel_) {
      cancel_->setVisible(true);
      cancel_->raise();
    }
  }
  ~CommandRun() {
    if (cancel_) cancel_->setVisible(false);
    DiscardQueuedInput();
    vcl::Screen().setCursor(vcl::crDefault);
  }
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

 private:
  QWidget* cancel_;
  RunInput input_;
};

// The hourglass for work that starts nothing and may take a moment (a block
// map read); input that comes meanwhile is delivered as usual afterwards.
class BusyCursor {
 public:
  BusyCursor() { vcl::Screen().setCursor(vcl::crHourGlass); }
  ~BusyCursor() { vcl::Screen().setCursor(vcl::crDefault); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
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

// The library's reason for a failed call, in words for people: the engine's
// text and the context it recorded, without the names of the library's
// calls.
QString PlainReason(nex::Result r);

}  // namespace mendwell
