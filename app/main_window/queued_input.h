// Input that arrives while a command runs.
#pragma once

class QWidget;

namespace mendwell {

// Verify and Rebuild run on the GUI thread and block the event loop while the
// library works. Input that reaches the program's windows meanwhile (the
// second click of a double click on Rebuild, a key press, a click on Exit or
// in the details window) waits in the queues and would be delivered once the
// run ends, starting a second run nobody asked for. This delivers every event
// pending now with a filter in place that drops the user-input events (mouse
// buttons, keys, wheel, touch, tablet, context menu, shortcuts) addressed to
// any window of the program or any of its widgets; everything else (paints,
// timers) is delivered as usual. Never throws, so it may run while an
// exception ends the command.
void DiscardQueuedInput() noexcept;

// While a run works, the windows still repaint and the user may give it up:
// Pump(), called from the run's progress reports, delivers what is pending
// with every user input to the program's windows dropped, except Escape
// (anywhere in them) and the mouse and keys on `cancel` (a button shown for
// the run's length), which ask the run to stop. Closing the main window
// meanwhile asks the same and is refused, so no window goes away under a
// running command. Runs may nest (a map read during a restore); the
// innermost is the active one.
class RunInput {
 public:
  RunInput(QWidget& window, QWidget* cancel);
  ~RunInput();
  RunInput(const RunInput&) = delete;
  RunInput& operator=(const RunInput&) = delete;

  // Delivers pending events at most every 15 milliseconds; true
  // once the user asked to give the run up.
  bool Pump();
  bool Cancelled() const { return cancelled_; }
  void RequestCancel() { cancelled_ = true; }
  // The run in progress, or null.
  static RunInput* Active();

 private:
  class Gate;
  QWidget& window_;
  QWidget* cancel_;
  Gate* gate_ = nullptr;
  RunInput* outer_ = nullptr;
  bool cancelled_ = false;
  long long lastPump_ = 0;
};

}  // namespace mendwell
