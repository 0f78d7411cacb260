// A one-line terminal progress bar for long-running commands.

#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tambril::cli {

// Draws `<label>  [##########....................]   33%` on one line,
// redrawing it in place with CR. It writes nothing at all unless the
// destination is a terminal, so redirected output and logs stay clean.
//
// update() is meant to be called once per unit of work: it costs one
// comparison except when the whole percentage changes, which is the only time
// the line is redrawn. Percentages shown never go down.
class ProgressBar {
 public:
  enum class Display {
    when_terminal,  // draw only if `out` is a terminal
    always,         // draw regardless (lets tests capture the output)
    never,
  };

  static constexpr int bar_width = 30;

  // Draws the 0% line at once when displayed. A total of 0 counts as done.
  ProgressBar(std::string label, std::uint64_t total, std::FILE* out = stderr,
              Display display = Display::when_terminal);
  // If finish() was not called (an error cut the work short), ends the line
  // without claiming completion so that what is printed next starts afresh.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Reports that `done` of `total` units are complete. Values beyond the
  // total count as the total; values lower than one already shown are ignored.
  void update(std::uint64_t done) {
    if (done >= redraw_at_) redraw(done);
  }

  // Shows 100% and ends the line. Later calls, and update(), do nothing.
  void finish();

  // Whether anything is drawn at all.
  bool displayed() const noexcept { return displayed_; }

 private:
  void redraw(std::uint64_t done);
  void draw(unsigned percent);

  std::string label_;
  std::uint64_t total_;
  std::FILE* out_;
  bool displayed_;
  bool finished_ = false;
  int shown_ = -1;  // percentage on screen; -1 before the first draw
  // Smallest `done` whose percentage exceeds the one on screen.
  std::uint64_t redraw_at_ = std::numeric_limits<std::uint64_t>::max();
};

// The progress reports of a long operation, shown as a bar per phase, one
// after the other, and, while the operation waits for something another
// program holds, one line that says what and for how long:
// `waiting for process 1234 (tambril), which holds the table: 5 s`, redrawn
// in place as the seconds go up. Drawn only where ProgressBar draws.
class PhaseBars {
 public:
  // Phase p is labelled `names[p]`, a phase past them `later`. Reports of
  // `waitPhase` are a wait: their percent is the seconds waited and their
  // message what is waited for.
  PhaseBars(std::vector<std::string> names, std::string later, int waitPhase, std::FILE* out = stderr,
            ProgressBar::Display display = ProgressBar::Display::when_terminal);
  ~PhaseBars();
  PhaseBars(const PhaseBars&) = delete;
  PhaseBars& operator=(const PhaseBars&) = delete;

  void report(int phase, unsigned percent, std::string_view message);
  // Ends the line shown (a bar at 100%); the next report starts afresh.
  void finish();

 private:
  void endWait();

  std::vector<std::string> names_;
  std::string later_;
  int waitPhase_;
  std::FILE* out_;
  ProgressBar::Display display_;
  bool displayed_;
  int phase_ = -1;
  std::unique_ptr<ProgressBar> bar_;
  std::string waitShown_;  // the wait line on screen, "" when none
};

}  // namespace tambril::cli
