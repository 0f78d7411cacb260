// The window as it first opens: caption, size, where every control sits,
// what it shows, and the keyboard's way through it.
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QTest>

#include "tests/app/app_test_support.h"

namespace mendwell::test {
namespace {

// Fixture that opens the window but does not show it; tests that need focus or clicks call
// ShowActive themselves.
class WindowInitial : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Open();
  }
};

// Size, minimum and maximum all equal fixes the window so it cannot be resized; the flags keep
// minimise and close but not maximise.
TEST_F(WindowInitial, CaptionAndFixedSizeWithoutMaximise) {
  EXPECT_EQ(form().windowTitle(), QStringLiteral("Orvessa Ravlin - Mendwell"));
  EXPECT_EQ(form().size(), QSize(453, 404));
  EXPECT_EQ(form().minimumSize(), QSize(453, 404));
  EXPECT_EQ(form().maximumSize(), QSize(453, 404));
  const Qt::WindowFlags flags = form().windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::Window));
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
}

// One control's expected place: its parent's object name and its geometry in that parent's
// coordinates.
struct GeometryCase {
  const char* name;
  const char* parent;
  QRect geometry;
};

// gtest prints a failing case by the control's name.
void PrintTo(const GeometryCase& c, std::ostream* out) { *out << c.name; }

class WindowGeometry : public WindowInitial, public ::testing::WithParamInterface<GeometryCase> {};

// Left, top, width, height relative to the parent.
INSTANTIATE_TEST_SUITE_P(
    Controls, WindowGeometry,
    ::testing::Values(GeometryCase{"ExitBtn", "MainForm", {4, 376, 75, 25}},
                      GeometryCase{"AboutBtn", "MainForm", {83, 376, 75, 25}},
                      GeometryCase{"Panel1", "MainForm", {4, 4, 445, 365}},
                      GeometryCase{"GroupBox1", "Panel1", {6, 3, 433, 89}},
                      GeometryCase{"GroupBox2", "Panel1", {6, 99, 433, 109}},
                      GeometryCase{"GroupBox3", "Panel1", {6, 211, 433, 149}},
                      GeometryCase{"AliasCombo", "GroupBox1", {6, 31, 145, 21}},
                      GeometryCase{"TableCombo", "GroupBox1", {159, 31, 145, 21}},
                      GeometryCase{"TableLocEdit", "GroupBox1", {84, 57, 337, 21}},
                      GeometryCase{"ByDirectBtn", "GroupBox1", {316, 27, 105, 25}},
                      GeometryCase{"VerifyBtn", "GroupBox2", {344, 20, 75, 25}},
                      GeometryCase{"RebuildBtn", "GroupBox2", {344, 60, 75, 25}},
                      // One row lower than the others' spacing: a gap below the frame line.
                      GeometryCase{"PBHeader", "GroupBox3", {60, 21, 360, 16}},
                      GeometryCase{"PBIndexes", "GroupBox3", {60, 44, 360, 16}},
                      GeometryCase{"PBData", "GroupBox3", {60, 68, 360, 16}},
                      GeometryCase{"PBRebuild", "GroupBox3", {60, 92, 360, 16}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowGeometry, SitsWhereDrawn) {
  const GeometryCase& c = GetParam();
  // findChild searches the whole tree below the form, so nested controls are found by object name
  // alone.
  auto* control = form().findChild<QWidget*>(QString::fromLatin1(c.name));
  ASSERT_NE(control, nullptr);
  ASSERT_NE(control->parentWidget(), nullptr);
  // Checking the parent's name makes sure the geometry below is read in the right coordinates.
  EXPECT_EQ(control->parentWidget()->objectName(), QString::fromLatin1(c.parent));
  EXPECT_EQ(control->geometry(), c.geometry);
  // isVisibleTo compares with the form, so this holds while the form itself is not yet shown.
  EXPECT_TRUE(control->isVisibleTo(&form()));
}

TEST_F(WindowInitial, ControlTextsAndStates) {
  EXPECT_EQ(form().ExitBtn->text(), QStringLiteral("Exit"));
  EXPECT_EQ(form().AboutBtn->text(), QStringLiteral("About"));
  EXPECT_EQ(form().ByDirectBtn->text(), QStringLiteral("By Directory..."));
  EXPECT_EQ(form().VerifyBtn->text(), QStringLiteral("Verify"));
  EXPECT_EQ(form().RebuildBtn->text(), QStringLiteral("Rebuild"));
  // Verify and Rebuild stay disabled until a table is chosen.
  EXPECT_FALSE(form().VerifyBtn->isEnabled());
  EXPECT_FALSE(form().RebuildBtn->isEnabled());
  EXPECT_TRUE(form().ExitBtn->isEnabled());
  EXPECT_TRUE(form().AboutBtn->isEnabled());
  EXPECT_TRUE(form().ByDirectBtn->isEnabled());

  // Group captions keep one blank on each side.
  EXPECT_EQ(form().GroupBox1->title(), QStringLiteral(" Select Table Directory and File: "));
  EXPECT_EQ(form().GroupBox2->title(), QStringLiteral(" Table Information and Action: "));
  EXPECT_EQ(form().GroupBox3->title(), QStringLiteral(" Status: "));

  // The location box only shows a path; it starts empty, with no alias chosen and no tables
  // listed.
  EXPECT_TRUE(form().TableLocEdit->isReadOnly());
  EXPECT_TRUE(form().TableLocEdit->text().isEmpty());
  EXPECT_EQ(form().AliasCombo->currentIndex(), -1);
  EXPECT_EQ(form().TableCombo->count(), 0);
  EXPECT_FALSE(form().AliasCombo->isEditable());
  EXPECT_FALSE(form().TableCombo->isEditable());
  EXPECT_TRUE(form().MessageLB->text().isEmpty());

  for (QLabel* value : ValueLabels(form())) {
    SCOPED_TRACE(value->objectName().toStdString());
    // Every figure label starts at "0" in navy, RGB 0, 0, 128.
    EXPECT_EQ(value->text(), QStringLiteral("0"));
    EXPECT_EQ(value->palette().color(QPalette::WindowText), QColor(0, 0, 128));
  }
  // Every gauge starts empty, reading "0%".
  for (vcl::TGauge* gauge : Gauges(form())) {
    SCOPED_TRACE(gauge->objectName().toStdString());
    EXPECT_EQ(gauge->progress(), 0);
    EXPECT_EQ(gauge->text(), QStringLiteral("0%"));
  }
}

// A column of captions right-aligned at one x.
struct CaptionColumn {
  const char* name;
  std::vector<std::pair<const char*, const char*>> labels;  // name, caption
  // For 71, a label at x 20 must be 51 wide so that x plus width gives 71.
  int right;                                                // x just past the caption's last pixel
};

void PrintTo(const CaptionColumn& c, std::ostream* out) { *out << c.name; }

class WindowCaptions : public WindowInitial, public ::testing::WithParamInterface<CaptionColumn> {};

INSTANTIATE_TEST_SUITE_P(
    Columns, WindowCaptions,
    ::testing::Values(CaptionColumn{"FiguresLeft",
                                    {{"Label4", "Fields:"},
                                     {"Label5", "Record Size:"},
                                     {"Label6", "Indexes:"},
                                     {"Label7", "Validities:"},
                                     {"Label8", "References:"}},
                                    71},
                      CaptionColumn{"FiguresRight",
                                    {{"Label14", "Restructure Version:"},
                                     {"Label15", "Aux Passwords:"},
                                     {"Label16", "Code Page:"},
                                     {"Label17", "Block Size:"},
                                     {"Label18", "Table Level:"}},
                                    239},
                      CaptionColumn{"Status",
                                    {{"Label24", "Header:"},
                                     {"Label25", "Indexes:"},
                                     {"Label26", "Data:"},
                                     {"Label27", "Rebuild:"},
                                     {"Label28", "Message:"}},
                                    54}),
    [](const auto& row) { return std::string(row.param.name); });

// Each label must exist, carry its caption, and end exactly at the column's right edge.
TEST_P(WindowCaptions, RightEdgesLineUp) {
  for (const auto& [name, caption] : GetParam().labels) {
    SCOPED_TRACE(name);
    auto* label = form().findChild<QLabel*>(QString::fromLatin1(name));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromLatin1(caption));
    EXPECT_EQ(label->x() + label->width(), GetParam().right);
  }
}

// A label shows its whole text inside its parent.
void ExpectUncut(const QLabel& label) {
  SCOPED_TRACE(label.objectName().toStdString() + " \"" + label.text().toStdString() + "\"");
  const QFontMetrics metrics = label.fontMetrics();
  EXPECT_GE(label.width(), metrics.horizontalAdvance(label.text()));
  EXPECT_GE(label.height(), metrics.height());
  EXPECT_GE(label.x(), 0);
  EXPECT_GE(label.y(), 0);
  EXPECT_LE(label.x() + label.width(), label.parentWidget()->width());
  EXPECT_LE(label.y() + label.height(), label.parentWidget()->height());
}

TEST_F(WindowInitial, EveryCaptionIsReadableAndUncut) {
  const QList<QLabel*> labels = form().findChildren<QLabel*>();
  ASSERT_FALSE(labels.isEmpty());
  for (QLabel* label : labels) {
    // Its empty text would pass trivially and say nothing about its size.
    if (label == form().MessageLB) continue;  // empty until a command reports
    ExpectUncut(*label);
  }
  for (QPushButton* button : form().findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->objectName().toStdString());
    // Button texts and group titles must be strictly narrower than their widget, so even an exact
    // fit fails.
    EXPECT_LT(button->fontMetrics().horizontalAdvance(button->text()), button->width());
  }
  for (QGroupBox* group : form().findChildren<QGroupBox*>()) {
    SCOPED_TRACE(group->objectName().toStdString());
    EXPECT_LT(group->fontMetrics().horizontalAdvance(group->title()), group->width());
  }
}

// Where a group box draws its frame: the outermost row or column of each of
// its four lines, found by painting the box alone (without its controls)
// over a colour it never uses and looking in from each edge, beside the
// title.
struct FrameLines {
  int top = -1;
  int left = -1;
  int right = -1;
  int bottom = -1;
};

// Filled with magenta first, then painted with empty render flags, so neither the window
// background nor the children are drawn; any pixel that is not magenta belongs to the box's own
// frame or title.
FrameLines MeasureFrame(QGroupBox& group) {
  const QRgb unused = qRgb(255, 0, 255);
  QImage image(group.size(), QImage::Format_RGB32);
  image.fill(unused);
  group.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  // Sampled 10 pixels in from the right so the title on the top line is not hit; for a box 433 by
  // 89, column 423 and row 44.
  const int column = group.width() - 10;  // right of the title
  const int row = group.height() / 2;
  FrameLines f;
  // Each scan stops at its first non-magenta pixel; a line never found leaves its field at -1.
  for (int y = 0; y < image.height() && f.top < 0; ++y)
    if (image.pixel(column, y) != unused) f.top = y;
  for (int y = image.height() - 1; y >= 0 && f.bottom < 0; --y)
    if (image.pixel(column, y) != unused) f.bottom = y;
  for (int x = 0; x < image.width() && f.left < 0; ++x)
    if (image.pixel(x, row) != unused) f.left = x;
  for (int x = image.width() - 1; x >= 0 && f.right < 0; --x)
    if (image.pixel(x, row) != unused) f.right = x;
  return f;
}

TEST_F(WindowInitial, ControlsOfAGroupStayClearOfItsFrameLines) {
  for (QGroupBox* group : form().findChildren<QGroupBox*>()) {
    SCOPED_TRACE(group->objectName().toStdString());
    const FrameLines frame = MeasureFrame(*group);
    // These asserts catch a failed measurement before controls are compared against it.
    ASSERT_GE(frame.top, 0);
    ASSERT_GT(frame.bottom, frame.top);
    ASSERT_GT(frame.right, frame.left);
    // Only direct children are checked, and hidden ones are skipped since they draw nothing.
    for (QWidget* control : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!control->isVisibleTo(group)) continue;
      // A gauge draws a border of its own: at least one free row or column
      // between it and a frame line, so the two never touch.
      const int gap = dynamic_cast<vcl::TGauge*>(control) ? 1 : 0;
      const QRect r = control->geometry();
      SCOPED_TRACE(control->objectName().toStdString());
      // Strict comparisons keep a control off the line itself; with a frame top at 7, a gauge's
      // top must be at least 9 and any other control's at least 8.
      EXPECT_GT(r.top(), frame.top + gap);
      EXPECT_GT(r.left(), frame.left + gap);
      EXPECT_LT(r.right(), frame.right - gap);
      EXPECT_LT(r.bottom(), frame.bottom - gap);
    }
  }
}

TEST_F(WindowInitial, ListCaptionsStayClearOfTheirLists) {
  // Each caption must not overlap its list and must start at the same x.
  for (auto [caption, list] : {std::pair{form().Label1, form().AliasCombo}, {form().Label2, form().TableCombo}}) {
    SCOPED_TRACE(caption->objectName().toStdString());
    EXPECT_FALSE(caption->geometry().intersects(list->geometry()));
    EXPECT_EQ(caption->x(), list->x());
  }
}

// Every label is widened first, then all are checked, so each overlap test sees its neighbours at
// their widest too.
TEST_F(WindowInitial, WidestFiguresStayUncutAndClearOfTheirNeighbours) {
  // The largest figures any table can have: 65535 in every label.
  for (QLabel* value : ValueLabels(form())) {
    value->setText(QStringLiteral("65535"));
    // adjustSize lets the label grow to fit "65535", so the check tests where it sits, not a
    // clipped text.
    value->adjustSize();
  }
  for (QLabel* value : ValueLabels(form())) {
    ExpectUncut(*value);
    // Compared with every other direct child of the same parent, captions included.
    for (QWidget* sibling : value->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (sibling == value) continue;
      EXPECT_FALSE(value->geometry().intersects(sibling->geometry()))
          << value->objectName().toStdString() << " overlaps " << sibling->objectName().toStdString();
    }
  }
}

TEST_F(WindowInitial, ExitButtonHasTheFocusOnceShown) {
  // The window is shown and made active first, since only then can a widget in it hold the
  // application's focus.
  ShowActive();
  EXPECT_EQ(QApplication::focusWidget(), form().ExitBtn);
}

TEST_F(WindowInitial, ExitButtonClosesTheWindow) {
  ShowActive();
  // After the click the window must be hidden.
  form().ExitBtn->click();
  EXPECT_FALSE(form().isVisible());
}

// One tab walk: whether a table is chosen first, which direction to press, and the names expected.
struct TabCase {
  const char* name;
  bool commandsEnabled;  // a table chosen: Verify and Rebuild take part
  bool backwards;
  // Starts and ends with ExitBtn, so the walk must come full circle.
  std::vector<const char*> order;  // starting at the focused ExitBtn, back to it
};

void PrintTo(const TabCase& c, std::ostream* out) { *out << c.name; }

class WindowTabOrder : public WindowInitial, public ::testing::WithParamInterface<TabCase> {};

INSTANTIATE_TEST_SUITE_P(
    Keys, WindowTabOrder,
    ::testing::Values(
        TabCase{"ForwardWithoutTable",
                false,
                false,
                {"ExitBtn", "AboutBtn", "AliasCombo", "TableCombo", "TableLocEdit", "ByDirectBtn", "ExitBtn"}},
        TabCase{"ForwardWithTable",
                true,
                false,
                {"ExitBtn", "AboutBtn", "AliasCombo", "TableCombo", "TableLocEdit", "ByDirectBtn", "VerifyBtn",
                 "RebuildBtn", "ExitBtn"}},
        TabCase{"BackwardWithoutTable",
                false,
                true,
                {"ExitBtn", "ByDirectBtn", "TableLocEdit", "TableCombo", "AliasCombo", "AboutBtn", "ExitBtn"}},
        TabCase{"BackwardWithTable",
                true,
                true,
                {"ExitBtn", "RebuildBtn", "VerifyBtn", "ByDirectBtn", "TableLocEdit", "TableCombo", "AliasCombo",
                 "AboutBtn", "ExitBtn"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowTabOrder, VisitsTheControlsInOrder) {
  const TabCase& c = GetParam();
  // Choosing a table enables Verify and Rebuild, which adds them to the walk; the assert guards
  // that precondition.
  if (c.commandsEnabled) {
    PickAlias(kDemoAlias);
    PickTable("customers.db");
    ASSERT_TRUE(form().VerifyBtn->isEnabled());
  }
  ShowActive();
  // Focus is put on ExitBtn explicitly so the walk has a fixed start.
  form().ExitBtn->setFocus(Qt::OtherFocusReason);
  // The first entry is the starting widget, or an empty name if nothing holds focus.
  QStringList visited{QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString()};
  // One key press per step after the first, so a walk of 7 names takes 6 presses.
  for (std::size_t i = 1; i < c.order.size(); ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    // Backwards uses Backtab with Shift held; forwards uses plain Tab.
    QTest::keyClick(focused, c.backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                    c.backwards ? Qt::ShiftModifier : Qt::NoModifier);
    visited << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
  }
  QStringList expected;
  for (const char* name : c.order) expected << QString::fromLatin1(name);
  // Comparing whole lists shows the full path taken when the walk goes wrong.
  EXPECT_EQ(visited, expected);
}

}  // namespace
}  // namespace mendwell::test
