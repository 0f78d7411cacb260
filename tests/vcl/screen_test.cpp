/*
 * Checks how Screen().setCursor drives Qt's override-cursor stack: crHourGlass leaves exactly one
 * wait cursor on top, even when set twice or over a cursor someone else pushed, and crDefault
 * removes every override, foreign ones included. Screen() returns a single shared object.
 */
#include "vcl/screen.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <ostream>
#include <string>
#include <vector>

namespace vcl {
namespace {

// Pops every override cursor; answers how many there were.
int PopOverrideCursors() {
  // Counts as it restores, so the caller learns the stack depth and is left with an empty stack.
  int depth = 0;
  while (QGuiApplication::overrideCursor() != nullptr) {
    QGuiApplication::restoreOverrideCursor();
    ++depth;
  }
  return depth;
}

struct CursorCase {
  const char* name;
  int foreignBefore;  // override cursors pushed by someone else first
  std::vector<TCursor> sets;
  TCursor expected;
  int expectedDepth;  // override cursors left; the visible one is the top
};

// Test names and messages show the case name.
void PrintTo(const CursorCase& c, std::ostream* out) { *out << c.name; }

class ScreenCursor : public ::testing::TestWithParam<CursorCase> {
 protected:
  // Screen() is shared between cases, so each case starts from an empty stack and a Screen at
  // crDefault.
  void SetUp() override {
    PopOverrideCursors();
    Screen().setCursor(crDefault);
  }
  void TearDown() override {
    Screen().setCursor(crDefault);
    PopOverrideCursors();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Sequences, ScreenCursor,
    ::testing::Values(
        CursorCase{"Nothing", 0, {}, crDefault, 0},
        CursorCase{"HourGlass", 0, {crHourGlass}, crHourGlass, 1},
        CursorCase{"HourGlassTwice", 0, {crHourGlass, crHourGlass}, crHourGlass, 1},
        CursorCase{
            "HourGlassTwiceThenDefault", 0, {crHourGlass, crHourGlass, crDefault}, crDefault, 0},
        CursorCase{"DefaultTwice", 0, {crDefault, crDefault}, crDefault, 0},
        CursorCase{
            "HourGlassAgainAfterDefault", 0, {crHourGlass, crDefault, crHourGlass}, crHourGlass, 1},
        CursorCase{"DefaultClearsForeignCursors", 2, {crDefault}, crDefault, 0},
        CursorCase{"HourGlassReplacesForeignCursorShape", 1, {crHourGlass}, crHourGlass, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// Example "HourGlassReplacesForeignCursorShape": one cross cursor is pushed, then crHourGlass is
// set; the top must be Qt::WaitCursor and exactly one override may remain.
TEST_P(ScreenCursor, LastSetWins) {
  const CursorCase& c = GetParam();
  for (int i = 0; i < c.foreignBefore; ++i) QGuiApplication::setOverrideCursor(Qt::CrossCursor);
  for (TCursor cursor : c.sets) Screen().setCursor(cursor);

  EXPECT_EQ(Screen().cursor(), c.expected);
  const QCursor* shown = QGuiApplication::overrideCursor();
  if (c.expected == crHourGlass) {
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->shape(), Qt::WaitCursor);
  } else {
    EXPECT_EQ(shown, nullptr);
  }
  // Checks the depth and also empties the stack for the next case.
  EXPECT_EQ(PopOverrideCursors(), c.expectedDepth);
}

TEST(ScreenInstance, IsOneObject) { EXPECT_EQ(&Screen(), &Screen()); }

}  // namespace
}  // namespace vcl
