/*
 * Tests when ProgressBar draws, what each frame looks like and how its percentage is worked out.
 * Bars write to a temporary file, a pipe or a pseudo-terminal. read_back returns what reached a
 * file so far, and frame_percentages splits that into frames, checks each one's shape and returns
 * their percentages. Parameterized suites cover silent displays, full runs over several totals and
 * single points up to the 64-bit limit. Plain tests cover repeated and backward updates, finish,
 * destruction without finish, a zero total and drawing on a terminal.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tambril::cli {
namespace {

using Display = ProgressBar::Display;

// Names each parameterized case after its `name` field.
struct CaseName {
  // Passed as the last argument of INSTANTIATE_TEST_SUITE_P, so each case is reported by its name
  // field.
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& case_info) const {
    return case_info.param.name;
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Flushing first moves what the bar buffered into the file; after the read the position is at the
// end, so later frames append and a second call returns the longer output.
std::string read_back(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) out.append(block, n);
  return out;
}

// The percentages of the frames drawn, in order. Fails the test if a frame is
// not a well-formed bar line for `label` or if its bar disagrees with its
// percentage.
std::vector<int> frame_percentages(const std::string& output, const std::string& label) {
  std::vector<int> percentages;
  // A frame is the label, two spaces, a bracketed bar of exactly bar_width '#' or '.' cells, two
  // spaces and the percentage right-aligned in three characters, optionally followed by the line
  // end.
  const std::regex frame("(.*)  \\[([#.]{" + std::to_string(ProgressBar::bar_width) +
                         "})\\]  ([ \\d]{2}\\d)%\n?");
  std::size_t pos = 0;
  while (pos < output.size()) {
    // Frames are separated by carriage returns; each frame's text runs from after its CR to the
    // next CR or the end of the output.
    EXPECT_EQ(output[pos], '\r') << "frame does not start with CR at byte " << pos;
    const std::size_t next = output.find('\r', pos + 1);
    const std::string text = output.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    std::smatch m;
    if (!std::regex_match(text, m, frame)) {
      ADD_FAILURE() << "malformed frame: [" << text << "]";
      // Parsing stops at the first bad frame, so the caller's comparison of percentages fails as
      // well.
      return percentages;
    }
    EXPECT_EQ(m[1].str(), label);
    const int percent = std::atoi(m[3].str().c_str());
    const auto filled = static_cast<int>(std::count(m[2].first, m[2].second, '#'));
    // Filled cells are the percentage of bar_width rounded down, and the next check requires them
    // to form one run from the left.
    EXPECT_EQ(filled, percent * ProgressBar::bar_width / 100) << text;
    EXPECT_EQ(m[2].str().find(".#"), std::string::npos) << text;
    percentages.push_back(percent);
    pos = next == std::string::npos ? output.size() : next;
  }
  return percentages;
}

// ---------------------------------------------------------------------------
// Silence when not displayed

enum class Sink { temp_file, pipe };

struct SilentCase {
  const char* name;
  Display display;
  Sink sink;
};

class ProgressSilent : public testing::TestWithParam<SilentCase> {};

// A bar that is not displayed must write no byte at all: not when created, not for any update and
// not at finish.
TEST_P(ProgressSilent, WritesNothing) {
  const SilentCase& c = GetParam();
  auto exercise = [](std::FILE* out, Display display) {
    ProgressBar bar("import", 1000, out, display);
    EXPECT_FALSE(bar.displayed());
    for (std::uint64_t i = 0; i <= 1000; ++i) bar.update(i);
    bar.finish();
  };
  if (c.sink == Sink::temp_file) {
    FilePtr file(std::tmpfile());
    ASSERT_TRUE(file);
    exercise(file.get(), c.display);
    EXPECT_EQ(read_back(file.get()), "");
  } else {
    // The unfinished bar is declared after writer, so it is destroyed first; writer then closes
    // the write end, and read returning 0 (end of file, no blocking) proves neither bar nor
    // destructor wrote anything.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      FilePtr writer(::fdopen(fds[1], "w"));
      ASSERT_TRUE(writer);
      exercise(writer.get(), c.display);
      // Also covers the destructor of an unfinished bar.
      ProgressBar unfinished("export", 10, writer.get(), c.display);
      unfinished.update(5);
    }
    char buffer[64];
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 0);
    ::close(fds[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressSilent,
    testing::Values(SilentCase{"file_not_a_terminal", Display::when_terminal, Sink::temp_file},
                    SilentCase{"pipe_not_a_terminal", Display::when_terminal, Sink::pipe},
                    SilentCase{"never_to_file", Display::never, Sink::temp_file},
                    SilentCase{"never_to_pipe", Display::never, Sink::pipe}),
    CaseName());

// ---------------------------------------------------------------------------
// Drawing

class ProgressRun : public testing::TestWithParam<std::uint64_t> {};

// Every unit is reported: the frames must be exactly the distinct whole
// percentages passed through, in rising order, then a final line end.
TEST_P(ProgressRun, RedrawsOncePerPercentageUpToHundred) {
  const std::uint64_t total = GetParam();
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  {
    ProgressBar bar("import", total, file.get(), Display::always);
    for (std::uint64_t done = 0; done <= total; ++done) bar.update(done);
    bar.finish();
  }
  const std::string output = read_back(file.get());
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), '\n');
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);

  // Expected frames are the distinct floored percentages in order; with total 3 they are 0, 33,
  // 66, 100.
  std::vector<int> expected;
  for (std::uint64_t done = 0; done <= total; ++done) {
    const auto percent = static_cast<int>(done * 100 / total);
    if (expected.empty() || expected.back() != percent) expected.push_back(percent);
  }
  EXPECT_EQ(frame_percentages(output, "import"), expected);
}

// Totals below, at and above 100; with total 1 only 0 and 100 can appear.
INSTANTIATE_TEST_SUITE_P(Progress, ProgressRun,
                         testing::Values(1, 2, 3, 7, 99, 100, 101, 1000, 12345));

struct PointCase {
  std::uint64_t total;
  std::uint64_t done;
  int percent;
};

class ProgressPoint : public testing::TestWithParam<PointCase> {};

TEST_P(ProgressPoint, ShowsFlooredPercentage) {
  const PointCase& c = GetParam();
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  // No finish is called, so this relies on update drawing its frame right away.
  ProgressBar bar("x", c.total, file.get(), Display::always);
  bar.update(c.done);
  const std::vector<int> frames = frame_percentages(read_back(file.get()), "x");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), c.percent);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The kMax cases and the 10^19 case would overflow if done were multiplied by 100 first (3×10^18 ×
// 100 passes the 64-bit limit); kMax is odd, so kMax / 2 is just under half and must show 49.
INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressPoint,
    testing::Values(PointCase{200, 3, 1},                        // rounds down
                    PointCase{200, 199, 99},                     // 99.5 is not yet 100
                    PointCase{200, 500, 100},                    // past the total
                    PointCase{10'000'000'000'000'000'000u, 3'000'000'000'000'000'000u, 30},
                    PointCase{kMax, kMax / 2, 49},               // done * 100 would overflow
                    PointCase{kMax, kMax - 1, 99},
                    PointCase{kMax, kMax, 100}));

// The expected frames start at 0 though update(0) was never called, so the bar draws its starting
// frame on its own.
TEST(Progress, IgnoresRepeatedAndBackwardUpdates) {
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  ProgressBar bar("check", 100, file.get(), Display::always);
  bar.update(50);
  const std::size_t size_at_50 = read_back(file.get()).size();
  for (int i = 0; i < 1000; ++i) bar.update(50);
  bar.update(10);
  bar.update(0);
  EXPECT_EQ(read_back(file.get()).size(), size_at_50);
  bar.update(51);
  EXPECT_EQ(frame_percentages(read_back(file.get()), "check"), (std::vector<int>{0, 50, 51}));
}

// Finish jumps from 25 to 100 and ends the line once; the second finish and the update after it
// add nothing.
TEST(Progress, FinishCompletesOnceAndSilencesLaterUpdates) {
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  {
    ProgressBar bar("rebuild", 1000, file.get(), Display::always);
    bar.update(250);
    bar.finish();
    bar.finish();
    bar.update(1000);
  }
  const std::string output = read_back(file.get());
  EXPECT_EQ(frame_percentages(output, "rebuild"), (std::vector<int>{0, 25, 100}));
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);
  EXPECT_EQ(output.back(), '\n');
}

// Destroying a bar that never finished ends the line with a newline but draws no 100 frame.
TEST(Progress, AbandonedBarEndsLineWithoutClaimingCompletion) {
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  {
    ProgressBar bar("import", 100, file.get(), Display::always);
    bar.update(40);
  }
  const std::string output = read_back(file.get());
  EXPECT_EQ(frame_percentages(output, "import"), (std::vector<int>{0, 40}));
  EXPECT_EQ(output.back(), '\n');
}

// A zero total counts as done from the start, so the only frame is 100 and no division by zero
// takes place.
TEST(Progress, ZeroTotalIsComplete) {
  FilePtr file(std::tmpfile());
  ASSERT_TRUE(file);
  {
    ProgressBar bar("empty", 0, file.get(), Display::always);
    bar.update(0);
    bar.finish();
  }
  EXPECT_EQ(frame_percentages(read_back(file.get()), "empty"), (std::vector<int>{100}));
}

TEST(Progress, DrawsOnATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  FilePtr out(::fdopen(slave, "w"));
  ASSERT_TRUE(out);
  {
    // No display argument is given here, so displayed() being true shows that the default draws
    // when the stream is a terminal.
    ProgressBar bar("import", 10, out.get());
    EXPECT_TRUE(bar.displayed());
    for (std::uint64_t i = 0; i <= 10; ++i) bar.update(i);
    bar.finish();
  }
  std::string seen;
  char buffer[4096];
  pollfd pfd{master, POLLIN, 0};
  // Reads from the master side until "100%" arrives, or until two seconds pass with nothing to
  // read.
  while (seen.find("100%") == std::string::npos && ::poll(&pfd, 1, 2000) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find("import  ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("100%"), std::string::npos) << seen;
  out.reset();
  ::close(master);
}

}  // namespace
}  // namespace tambril::cli
