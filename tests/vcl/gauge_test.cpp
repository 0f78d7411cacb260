#include "vcl/gauge.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QTest>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/vcl/gui_test_support.h"

namespace vcl {
namespace {

using test::GuiTest;

struct ClampCase {
  int input;
  int expected;
};

void PrintTo(const ClampCase& c, std::ostream* out) { *out << c.input << " -> " << c.expected; }

class GaugeClamp : public ::testing::TestWithParam<ClampCase> {};

INSTANTIATE_TEST_SUITE_P(Values, GaugeClamp,
                         ::testing::Values(ClampCase{0, 0}, ClampCase{1, 1}, ClampCase{57, 57},
                                           ClampCase{99, 99}, ClampCase{100, 100},
                                           ClampCase{101, 100}, ClampCase{65535, 100},
                                           ClampCase{INT_MAX, 100}, ClampCase{-1, 0},
                                           ClampCase{-65535, 0}, ClampCase{INT_MIN, 0}));

TEST_P(GaugeClamp, StoresValueClampedIntoRange) {
  TGauge gauge;
  gauge.setProgress(50);  // start away from both ends
  gauge.setProgress(GetParam().input);
  EXPECT_EQ(gauge.progress(), GetParam().expected);
  EXPECT_EQ(gauge.text(), QStringLiteral("%1%").arg(GetParam().expected));
}

TEST(GaugeDefaults, EmptyNavyAndUnfocusable) {
  TGauge gauge;
  EXPECT_EQ(TGauge::minValue(), 0);
  EXPECT_EQ(TGauge::maxValue(), 100);
  EXPECT_EQ(gauge.progress(), 0);
  EXPECT_EQ(gauge.text(), QStringLiteral("0%"));
  EXPECT_EQ(gauge.foreColor(), QColor(0x00, 0x00, 0x80));
  EXPECT_EQ(gauge.focusPolicy(), Qt::NoFocus);
}

class ShownGauge : public GuiTest {
 protected:
  void SetUp() override {
    gauge_.resize(200, 40);
    gauge_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gauge_));
  }
  void TearDown() override {
    gauge_.close();
    GuiTest::TearDown();
  }

  TGauge gauge_;
};

TEST_F(ShownGauge, PaintsAtOnceOnChangeAndNeverForAnUnchangedValue) {
  // No events are processed between the steps: a paint that counts must
  // happen inside setProgress itself.
  struct Step {
    int input;
    int progress;
    bool paints;
  };
  const std::vector<Step> steps = {
      {0, 0, false},  // the initial value
      {40, 40, true},      {40, 40, false},
      {100, 100, true},    {150, 100, false},  // clamps to the value already shown
      {65535, 100, false}, {-3, 0, true},
      {-1, 0, false},      {1, 1, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.input);
    const int before = gauge_.paintCount();
    gauge_.setProgress(step.input);
    EXPECT_EQ(gauge_.progress(), step.progress);
    EXPECT_EQ(gauge_.paintCount() - before, step.paints ? 1 : 0);
  }
}

// Pixels of a rendering of the gauge.
class GaugePicture : public ShownGauge {
 protected:
  QImage Render(int progress) {
    gauge_.setProgress(progress);
    return gauge_.grab().toImage().convertToFormat(QImage::Format_RGB32);
  }

  static QColor At(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

  // Text is antialiased, so its pixels are told by brightness, not by exact
  // colour. Counted in the middle of the gauge, where the text is.
  template <class Predicate>
  static int CountInTextArea(const QImage& image, Predicate matches) {
    int count = 0;
    for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) {
      for (int x = image.width() / 3; x < image.width() * 2 / 3; ++x) {
        if (matches(image.pixelColor(x, y))) ++count;
      }
    }
    return count;
  }
  static bool NearBlack(const QColor& c) { return c.red() < 60 && c.green() < 60 && c.blue() < 60; }
  static bool NearWhite(const QColor& c) {
    return c.red() > 200 && c.green() > 200 && c.blue() > 200;
  }

  const QColor navy_{0x00, 0x00, 0x80};
  const QColor white_{Qt::white};
  const QColor black_{Qt::black};
};

TEST_F(GaugePicture, BarFillsFromLeftInProportion) {
  struct Case {
    int progress;
    int filledInside;  // of the 198 pixels inside the border
  };
  for (const Case& c : {Case{0, 0}, Case{25, 49}, Case{50, 99}, Case{100, 198}}) {
    SCOPED_TRACE(c.progress);
    const QImage image = Render(c.progress);
    ASSERT_EQ(image.width(), 200);
    EXPECT_EQ(At(image, 0, 0), black_) << "border";
    EXPECT_EQ(At(image, 199, 39), black_) << "border";
    // Row 2 lies above the text.
    for (int x = 1; x <= 198; ++x) {
      const bool inBar = x - 1 < c.filledInside;
      ASSERT_EQ(At(image, x, 2), inBar ? navy_ : white_) << "x=" << x;
    }
  }
}

TEST_F(GaugePicture, TextContrastsWithWhatLiesUnderIt) {
  const auto isNavy = [this](const QColor& c) { return c == navy_; };
  // Empty: dark text on white.
  QImage image = Render(0);
  EXPECT_GT(CountInTextArea(image, NearBlack), 0);
  EXPECT_EQ(CountInTextArea(image, isNavy), 0);
  // Full: light text on the bar, and no dark text lost in it.
  image = Render(100);
  EXPECT_GT(CountInTextArea(image, NearWhite), 0);
  EXPECT_GT(CountInTextArea(image, isNavy), 0);
  EXPECT_EQ(CountInTextArea(image, NearBlack), 0);
}

TEST_F(GaugePicture, BarUsesForeColor) {
  gauge_.setForeColor(QColor(Qt::darkGreen));
  const QImage image = Render(100);
  EXPECT_EQ(At(image, 1, 2), QColor(Qt::darkGreen));
}

}  // namespace
}  // namespace vcl
