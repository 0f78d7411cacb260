/*
 * Draws progress lines on a terminal. ProgressBar turns counts into whole percentages and redraws
 * only once a count reaches redraw_at_, which draw() recomputes from first_done_at after each
 * draw. PhaseBars keeps one ProgressBar per phase with a total of 100, so a reported percent is
 * the count itself, and for the wait phase it shows an in-place line of seconds instead. Whether
 * anything is drawn is fixed at construction from Display and isatty on the stream.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <utility>

namespace tambril::cli {
namespace {

// done * 100 overflows 64 bits for totals above about 1.8e17.
__extension__ typedef unsigned __int128 Wide;

unsigned percent_of(std::uint64_t done, std::uint64_t total) {
  if (done >= total) return 100;
  // Truncates, so 1 of 3 shows 33, and 100 appears only once done reaches total.
  return static_cast<unsigned>(static_cast<Wide>(done) * 100 / total);
}

// Smallest `done` for which percent_of(done, total) >= percent (1..100).
std::uint64_t first_done_at(unsigned percent, std::uint64_t total) {
  // Rounds up: percent 34 of total 200 gives (6800 + 99) / 100 = 68, and percent_of(68, 200) is 34
  // while percent_of(67, 200) is 33.
  return static_cast<std::uint64_t>((static_cast<Wide>(percent) * total + 99) / 100);
}

}  // namespace

ProgressBar::ProgressBar(std::string label, std::uint64_t total, std::FILE* out,
                         Display display)
    : label_(std::move(label)),
      total_(total),
      out_(out),
      displayed_(out != nullptr &&
                 (display == Display::always ||
                  (display == Display::when_terminal && ::isatty(::fileno(out)) == 1))) {
  // A total of 0 draws 100 at once, which leaves redraw_at_ at the maximum, so update() does not
  // redraw.
  if (displayed_) draw(percent_of(0, total_));
}

ProgressBar::~ProgressBar() {
  // Only ends the line; the last percentage drawn stays on screen rather than 100.
  if (displayed_ && !finished_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

// Reached only once `done` is at or past redraw_at_, so the percentage has
// risen since the last draw.
void ProgressBar::redraw(std::uint64_t done) {
  if (displayed_ && !finished_) draw(percent_of(done, total_));
}

void ProgressBar::finish() {
  if (finished_) return;
  if (displayed_) {
    // Skips a second 100% draw when update() has already reached it.
    if (shown_ < 100) draw(100);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  finished_ = true;
  // Keeps update() from reaching redraw() for any count below the maximum; redraw()'s own check of
  // finished_ covers the rest.
  redraw_at_ = std::numeric_limits<std::uint64_t>::max();
}

void ProgressBar::draw(unsigned percent) {
  shown_ = static_cast<int>(percent);
  redraw_at_ = percent >= 100 ? std::numeric_limits<std::uint64_t>::max()
                              : first_done_at(percent + 1, total_);

  // percent is at most 100, so filled is at most bar_width: 33% of 30 gives 9 '#' and 21 '.'.
  const auto filled = static_cast<std::size_t>(percent * bar_width / 100);
  std::string line;
  line.reserve(label_.size() + bar_width + 16);
  line += '\r';
  line += label_;
  line += "  [";
  line.append(filled, '#');
  line.append(bar_width - filled, '.');
  line += "]  ";
  char number[8];
  std::snprintf(number, sizeof number, "%3u%%", percent);
  line += number;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

PhaseBars::PhaseBars(std::vector<std::string> names, std::string later, int waitPhase, std::FILE* out,
                     ProgressBar::Display display)
    : names_(std::move(names)),
      later_(std::move(later)),
      waitPhase_(waitPhase),
      out_(out),
      display_(display),
      displayed_(out != nullptr && (display == ProgressBar::Display::always ||
                                    (display == ProgressBar::Display::when_terminal && ::isatty(::fileno(out)) == 1))) {}

// Only the wait line is ended here; a bar still held is ended by its own destructor without
// claiming 100%.
PhaseBars::~PhaseBars() { endWait(); }

void PhaseBars::report(int phase, unsigned percent, std::string_view message) {
  if (!displayed_) return;
  // A wait finishes any bar (drawing it at 100%) and drops it, so the next ordinary report starts
  // a fresh bar even for the phase that was cut off.
  if (phase == waitPhase_) {
    if (bar_) bar_->finish();
    bar_.reset();
    phase_ = phase;
    std::string line(message);
    // Only a leading ASCII capital is lowered, and the seconds follow after ": ".
    if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z') line[0] = static_cast<char>(line[0] - 'A' + 'a');
    line += ": " + std::to_string(percent) + " s";
    if (line == waitShown_) return;
    // Spaces over what a longer line before left on screen.
    const std::size_t clear = waitShown_.size() > line.size() ? waitShown_.size() - line.size() : 0;
    std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(clear), "");
    std::fflush(out_);
    waitShown_ = std::move(line);
    return;
  }
  // A new phase, or the first report after a wait, ends the wait line and any bar; a negative
  // phase or one past names_ is labelled later_.
  if (phase != phase_ || !bar_) {
    endWait();
    if (bar_) bar_->finish();
    phase_ = phase;
    const std::string& label = phase >= 0 && static_cast<std::size_t>(phase) < names_.size()
                                   ? names_[static_cast<std::size_t>(phase)]
                                   : later_;
    bar_ = std::make_unique<ProgressBar>(label, 100, out_, display_);
  }
  bar_->update(percent);
}

void PhaseBars::finish() {
  endWait();
  if (bar_) bar_->finish();
  bar_.reset();
  // With phase_ at -1 and no bar, the next report starts a new bar, even for the same phase.
  phase_ = -1;
}

void PhaseBars::endWait() {
  if (waitShown_.empty()) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  waitShown_.clear();
}

}  // namespace tambril::cli
