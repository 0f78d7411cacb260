#include "cli/progress.h"

#include <unistd.h>

#include <utility>

namespace tambril::cli {
namespace {

// done * 100 overflows 64 bits for totals above about 1.8e17.
__extension__ typedef unsigned __int128 Wide;

unsigned percent_of(std::uint64_t done, std::uint64_t total) {
  if (done >= total) return 100;
  return static_cast<unsigned>(static_cast<Wide>(done) * 100 / total);
}

// Smallest `done` for which percent_of(done, total) >= percent (1..100).
std::uint64_t first_done_at(unsigned percent, std::uint64_t total) {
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
  if (displayed_) draw(percent_of(0, total_));
}

ProgressBar::~ProgressBar() {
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
    if (shown_ < 100) draw(100);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  finished_ = true;
  redraw_at_ = std::numeric_limits<std::uint64_t>::max();
}

void ProgressBar::draw(unsigned percent) {
  shown_ = static_cast<int>(percent);
  redraw_at_ = percent >= 100 ? std::numeric_limits<std::uint64_t>::max()
                              : first_done_at(percent + 1, total_);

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

}  // namespace tambril::cli
