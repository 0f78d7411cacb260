// The four status operations, each touching only its own controls, and the
// progress routine that moves the gauges.
#include <cstring>

#include "nex/callback.h"
#include "tests/app/app_test_support.h"

namespace mendwell::test {
namespace {

// One status operation on the window, paired with the exact state it should leave.
struct StatusCase {
  const char* name;
  std::function<void(TMainForm&)> operation;
  // What the operation makes of a window in `before`.
  std::function<WindowState(WindowState before)> expected;
};

// Lets gtest print a failing case by name rather than by the bytes of its std::function members.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class WindowStatus : public WindowTest, public ::testing::WithParamInterface<StatusCase> {};

// A path with bytes outside ASCII, to see it reach the field and come back.
const std::string kOddPath = "/srv/tabl\xC3\xA9s/caf\xC3\xA9 & <co>.db";

// Each case's name becomes the test name suffix through the generator lambda.
INSTANTIATE_TEST_SUITE_P(
    Operations, WindowStatus,
    ::testing::Values(
        StatusCase{"ResetStatus", [](TMainForm& f) { f.ResetStatus(); },
                   [](WindowState s) {
                     // ResetStatus clears only the message and the gauges. The figures, location
                     // and commands must stay as they were.
                     s.message.clear();
                     s.gauges = {0, 0, 0, 0};
                     return s;
                   }},
        StatusCase{"ResetTableInfo", [](TMainForm& f) { f.ResetTableInfo(); },
                   [](WindowState s) {
                     // ResetTableInfo zeroes the figures and nothing else.
                     s.figures = Zeros();
                     return s;
                   }},
        StatusCase{"ClearTableLocation", [](TMainForm& f) { f.ClearTableLocation(); },
                   [](WindowState s) {
                     // Clearing the location also disables both commands.
                     s.location.clear();
                     s.verifyEnabled = false;
                     s.rebuildEnabled = false;
                     return s;
                   }},
        StatusCase{"SetTableLocationAfterClear",
                   [](TMainForm& f) {
                     // The location is cleared first, so the commands are off and SetTableLocation
                     // must turn them back on.
                     f.ClearTableLocation();
                     f.SetTableLocation(kOddPath);
                   },
                   [](WindowState s) {
                     // The field must show the UTF-8 bytes of kOddPath decoded, including the &
                     // and angle brackets unchanged.
                     s.location = Native(kOddPath);
                     s.verifyEnabled = true;
                     s.rebuildEnabled = true;
                     return s;
                   }}),
    [](const auto& row) { return std::string(row.param.name); });

// A readable table is chosen and the status dirtied, so every operation has something visible to
// clear. The two assertions guard that precondition.
TEST_P(WindowStatus, TouchesOnlyItsControls) {
  Open();
  PickAlias(kDemoAlias);
  PickTable("orders.db");
  DirtyStatus();
  const WindowState before = Snapshot(form());
  ASSERT_NE(before.figures, Zeros());
  ASSERT_FALSE(before.location.isEmpty());

  GetParam().operation(form());

  EXPECT_EQ(Snapshot(form()), GetParam().expected(before));
}

TEST_F(WindowTest, TablePathGivesBackTheBytesOfTheLocation) {
  Open();
  form().SetTableLocation(kOddPath);
  // TablePath must give back the exact bytes that were set, as read from the field's text.
  EXPECT_EQ(form().TablePath(), kOddPath);
  EXPECT_EQ(form().TableLocEdit->text(), QString::fromUtf8("/srv/tabl\u00e9s/caf\u00e9 & <co>.db"));
}

// ---------------------------------------------------------------------------
// The progress routine

// A progress report as the engine lays it out: percent (little-endian) at 0,
// message at 2, phase at 263, reserved bytes after. The bytes the routine
// must not look at hold values that would choose a gauge if it did.
std::array<std::uint8_t, kProgressInfoBytes> Report(std::uint8_t lowPercent, std::uint8_t highPercent,
                                                    std::uint8_t phase) {
  // Every byte starts at 8, so a routine reading the phase from the wrong offset would pick the
  // fourth gauge, since phase 8 maps to gauge 3 below.
  std::array<std::uint8_t, kProgressInfoBytes> r{};
  r.fill(8);
  r[0] = lowPercent;
  // Percent is the low byte plus 256 times the high byte, so (0, 1) reads as 256.
  r[1] = highPercent;
  r[263] = phase;
  return r;
}

class WindowProgress : public WindowTest {
 protected:
  // Every test in this fixture starts with an open window.
  void SetUp() override {
    WindowTest::SetUp();
    Open();
  }

  // Reads the progress of the four gauges in window order.
  std::array<int, 4> Progress() const {
    std::array<int, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = Gauges(*form_)[i]->progress();
    return out;
  }
  void ZeroGauges() {
    for (vcl::TGauge* g : Gauges(form())) g->setProgress(0);
  }
  // The routine moves the gauges of the window registered with it, as a
  // command registers it for its run.
  struct Registered {
    // Registers the window on construction and unregisters it on destruction. This needs
    // form.Util, so the library session must have opened.
    explicit Registered(TMainForm& f) : form(f) { form.Util->RegisterProgress(form); }
    ~Registered() { form.Util->UnregisterProgress(); }
    TMainForm& form;
  };
};

TEST_F(WindowProgress, EachOfFourPhasesMovesItsGauge) {
  const Registered registered(form());
  const struct {
    std::uint8_t phase;
    std::size_t gauge;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("phase " + std::to_string(c.phase));
    ZeroGauges();
    auto report = Report(42, 0, c.phase);
    // Kept to show the routine only reads the report.
    const auto copy = report;
    EXPECT_EQ(ProgressCallback(kCallbackProgress, 0x1234, report.data()), 0);
    std::array<int, 4> expected{};
    expected[c.gauge] = 42;
    EXPECT_EQ(Progress(), expected);
    // The gauge's label shows the percent followed by a percent sign.
    EXPECT_EQ(Gauges(form())[c.gauge]->text(), QStringLiteral("42%"));
    EXPECT_EQ(report, copy) << "the routine wrote into the report";
  }
}

TEST_F(WindowProgress, OtherPhasesMoveNothing) {
  // Covers all 256 byte values except the four phases that have a gauge.
  for (int phase = 0; phase <= 255; ++phase) {
    if (phase == 0 || phase == 1 || phase == 2 || phase == 8) continue;
    SCOPED_TRACE("phase " + std::to_string(phase));
    DirtyStatus();
    const WindowState before = Snapshot(form());
    auto report = Report(42, 0, static_cast<std::uint8_t>(phase));
    EXPECT_EQ(ProgressCallback(kCallbackProgress, 0, report.data()), 0);
    EXPECT_EQ(Snapshot(form()), before);
  }
}

TEST_F(WindowProgress, OtherCallbackTypesMoveNothing) {
  // Covers types near and far from kCallbackProgress, including a negative value and the largest
  // int32.
  for (std::int32_t type : {0, 1, 22, 24, -23, 23 + 0x10000, 0x7FFFFFFF}) {
    SCOPED_TRACE("type " + std::to_string(type));
    ZeroGauges();
    auto report = Report(42, 0, 0);
    EXPECT_EQ(ProgressCallback(type, 0, report.data()), 0);
    EXPECT_EQ(Progress(), (std::array<int, 4>{}));
  }
}

TEST_F(WindowProgress, PercentIsLittleEndianAndShownUpToFull) {
  const Registered registered(form());
  const struct {
    std::uint8_t low, high;
    int shown;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {99, 0, 99}, {100, 0, 100}, {101, 0, 100}, {0, 1, 100}, {0xFF, 0xFF, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bytes " + std::to_string(c.low) + "," + std::to_string(c.high));
    for (vcl::TGauge* g : Gauges(form())) g->setProgress(50);
    auto report = Report(c.low, c.high, 2);
    EXPECT_EQ(ProgressCallback(kCallbackProgress, 0, report.data()), 0);
    // Phase 2 moves only the third gauge; the others keep the 50 set just before.
    EXPECT_EQ(Progress(), (std::array<int, 4>{50, 50, c.shown, 50}));
    EXPECT_EQ(form().PBData->text(), QString::number(c.shown) + "%");
  }
}

TEST_F(WindowProgress, NullReportMovesNothing) {
  // A null report must not be read, and the routine still returns 0.
  EXPECT_EQ(ProgressCallback(kCallbackProgress, 0, nullptr), 0);
  EXPECT_EQ(Progress(), (std::array<int, 4>{}));
}

TEST_F(WindowProgress, WithoutAWindowMovesNothing) {
  CloseWindows();
  auto report = Report(42, 0, 0);
  // With the window closed, the routine must still return 0 without a window to update.
  EXPECT_EQ(ProgressCallback(kCallbackProgress, 0, report.data()), 0);
}

TEST_F(WindowProgress, EngineReportsReachTheGaugesOnlyWhileRegistered) {
  ASSERT_NE(form().Util, nullptr);
  form().Util->RegisterProgress(form());
  // The expected array below puts 64 in the second gauge and 7 in the fourth, while phase 5
  // reaches no gauge.
  nex::ReportProgress(nex::kPhaseIndexes, 64, "indexes");
  nex::ReportProgress(nex::kPhaseRebuild, 7, "rebuild");
  nex::ReportProgress(5, 90, "a phase without a gauge");
  EXPECT_EQ(Progress(), (std::array<int, 4>{0, 64, 0, 7}));

  // After unregistering, the engine's reports no longer reach the window's gauges.
  form().Util->UnregisterProgress();
  ZeroGauges();
  nex::ReportProgress(nex::kPhaseHeader, 30, "header");
  EXPECT_EQ(Progress(), (std::array<int, 4>{}));
}

}  // namespace
}  // namespace mendwell::test
