// A one-line terminal progress bar for long-running commands.

#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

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

}  // namespace tambril::cli
