// Input that waited while a command blocked the event loop.
#pragma once

class QWidget;

namespace mendwell {

// Verify and Rebuild run on the GUI thread and block the event loop while the
// library works. Input that reaches the window meanwhile (the second click of
// a double click on Rebuild, a key press, a click on Exit) waits in the queues
// and would be delivered once the run ends, starting a second run nobody
// asked for. This delivers every event pending now with a filter in place that
// drops the user-input events (mouse buttons, keys, wheel, touch, tablet,
// context menu, shortcuts) addressed to `window` or any of its widgets;
// everything else (paints, timers, other windows' input) is delivered as
// usual. Never throws, so it may run while an exception ends the command.
void DiscardQueuedInput(QWidget& window) noexcept;

}  // namespace mendwell
