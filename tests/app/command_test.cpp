// Verify and Rebuild on real tables, sound, damaged and missing: the outcome
// the window shows for each result of the library, the error box for a
// refused call, the hourglass while the library works, and what every run
// leaves behind (the ordinary cursor, no progress routine registered, a
// library session that still works), and input queued while a run blocks,
// which starts no second run.
#include <QEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <QClipboard>
#include <QLocale>
#include <QTabBar>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <iterator>

#include "nex/callback.h"
#include "nex/errors.h"
#include "app/details/block_map_view.h"
#include "app/details/details_window.h"
#include "app/details/run_details.h"
#include "ravlin/block_map.h"
#include "ravlin/repair_api.h"
#include "tests/app/app_test_support.h"
#include "tests/support/damage.h"
#include "tests/support/lock_holder.h"

namespace mendwell::test {
namespace {

// The outcome texts of Verify, by the error level the library reports.
const QString kVerifyOutcome[] = {
    QStringLiteral("Verification Successful. Table has no errors."),
    QStringLiteral("Verification Successful. Verification completed."),
    QStringLiteral("Verification Successful. Verification could not be completed."),
    QStringLiteral("Verification Successful. Table must be rebuild manually."),
    QStringLiteral("Verification Successful. Table cannot be rebuilt."),
};
const QString kRebuildDone = QStringLiteral("Rebuild was successful.");
const QString kRebuildFailed = QStringLiteral("Rebuild was not successful.");

constexpr int kRecords = 3000;
constexpr std::uint32_t kBlockSize = 2048;

// The table a case works on, each in a directory of its own so the repair
// folder of one case (findings, run folders) meets no other case.
enum class Subject {
  kSound,          // a table with kRecords records
  kGarbled,        // the same with 50 bytes of a data block overwritten
  kCutShort,       // the same cut to 60% of its length
  kHeadless,       // the same with both header copies zeroed
  kNotATable,      // a file named like a table that holds none
  kGone,           // chosen, then deleted
  kErrorTableDir,  // sound, but a directory stands at VERIFY.DB in its repair folder
  kRebuildRunning, // sound, but another rebuild holds its repair folder
  kSideTable,      // a side table of an earlier run, in the table's repair folder
};

void Overwrite(const std::string& path, std::streamoff at, std::size_t count, char value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  for (std::size_t i = 0; i < count; ++i) f.put(value);
  if (!f) throw std::runtime_error("cannot damage " + path);
}

// Hourglass check: every paint of a gauge while a command runs happens
// under the busy cursor.
class CursorWhilePainting : public QObject {
 public:
  explicit CursorWhilePainting(const TMainForm& form) {
    for (vcl::TGauge* g : Gauges(form)) g->installEventFilter(this);
  }
  int paints() const { return paints_; }
  int paintsWithoutHourglass() const { return withoutHourglass_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints_;
      const QCursor* c = QGuiApplication::overrideCursor();
      if (vcl::Screen().cursor() != vcl::crHourGlass || !c || c->shape() != Qt::WaitCursor) ++withoutHourglass_;
    }
    return false;
  }

 private:
  int paints_ = 0;
  int withoutHourglass_ = 0;
};

class WindowCommands : public WindowTest {
 protected:
  ~WindowCommands() override {
    if (heldFolder_ >= 0) ::close(heldFolder_);
    ::unsetenv("MENDWELL_LOCK_WAIT");
  }
  void SetUp() override {
    WindowTest::SetUp();
    tambril::cli::StructureSpec spec;
    spec.fields = {"CustNo:long:key", "Name:alpha(30):required", "City:alpha(20)", "Since:date"};
    spec.indexes = {"ByCity=City"};
    spec.blockSize = kBlockSize;
    sound_ = Dir("sound") + "/customers.db";
    std::filesystem::create_directories(Dir("sound"));
    MakeTable(sound_, spec);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < kRecords; ++i)
      rows.push_back({std::to_string(1000 + i), "Name " + std::to_string(i), i % 3 ? "Oslo" : "Porto", "2001-02-03"});
    AppendRows(sound_, rows);
    Open();
    ShowActive();
  }

  // Makes the table of `subject` and chooses it as a file would be chosen.
  std::string Choose(Subject subject) {
    const std::string dir = Dir("case");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/t.db";
    const auto size = static_cast<std::streamoff>(std::filesystem::file_size(sound_));
    if (subject == Subject::kNotATable) {
      WriteFile(path, "this file only looks like a table by its name\n");
    } else {
      std::filesystem::copy_file(sound_, path);
    }
    switch (subject) {
      case Subject::kGarbled: Overwrite(path, size / 2, 50, 'x'); break;
      case Subject::kCutShort: std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size * 6 / 10)); break;
      case Subject::kHeadless: Overwrite(path, 0, 2 * kBlockSize, '\0'); break;
      case Subject::kErrorTableDir: std::filesystem::create_directories(path + ".repair/VERIFY.DB"); break;
      case Subject::kRebuildRunning:
        // The lock a rebuild or restore of the table holds for its whole run.
        std::filesystem::create_directories(path + ".repair");
        heldFolder_ = ::open((path + ".repair").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (heldFolder_ < 0 || ::flock(heldFolder_, LOCK_EX | LOCK_NB) != 0)
          throw std::runtime_error("cannot hold " + path + ".repair");
        ::setenv("MENDWELL_LOCK_WAIT", "0.2", 1);  // waited for that long, then refused
        break;
      default: break;
    }
    if (subject == Subject::kSideTable) {
      const std::string side = path + ".repair/20260101T000000Z/PROBLEM.DB";
      std::filesystem::create_directories(std::filesystem::path(side).parent_path());
      std::filesystem::copy_file(sound_, side);
      PickFile(side);
      return side;
    }
    PickFile(path);
    if (subject == Subject::kGone) std::filesystem::remove(path);
    return path;
  }

  // The library's own verdict on `path`: its result and error level.
  std::pair<RvResult, std::int32_t> LibraryVerify(const std::string& path) {
    RvSession s = 0;
    EXPECT_EQ(RvInit(&s), 0);
    std::int32_t level = -1;
    const RvResult r = RvVerifyTable(s, path.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level);
    RvExit(s);
    return {r, level};
  }

  std::array<int, 4> Progress() const {
    std::array<int, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = Gauges(*form_)[i]->progress();
    return out;
  }

  // After a command: the ordinary cursor, no override cursor left, and no
  // progress routine registered (an engine report moves no gauge).
  void ExpectCommandCleanedUp() {
    EXPECT_EQ(vcl::Screen().cursor(), vcl::crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const std::array<int, 4> before = Progress();
    std::array<std::uint8_t, kProgressInfoBytes> report{};
    report[0] = 37;
    for (std::uint8_t phase : {nex::kPhaseHeader, nex::kPhaseIndexes, nex::kPhaseData, nex::kPhaseRebuild}) {
      report[263] = phase;
      EXPECT_EQ(nex::DeliverCallback(nex::kCallbackProgress, report.data(), report.size()), 0);
    }
    EXPECT_EQ(Progress(), before) << "a progress routine is still registered";
  }

  std::string sound_;
  int heldFolder_ = -1;  // a repair folder held locked for the case
};

// ---------------------------------------------------------------------------
// Verify

struct VerifyCase {
  const char* name;
  Subject subject;
  int level;  // the level the library reports; -1: the library refuses the call
  QString message;
  std::array<int, 4> gauges;
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class WindowVerify : public WindowCommands, public ::testing::WithParamInterface<VerifyCase> {};

INSTANTIATE_TEST_SUITE_P(
    Subjects, WindowVerify,
    ::testing::Values(VerifyCase{"SoundTable", Subject::kSound, 0, kVerifyOutcome[0], {100, 100, 100, 0}},
                      VerifyCase{"GarbledTable", Subject::kGarbled, 1, kVerifyOutcome[1], {100, 100, 100, 0}},
                      // Cut at 60%: the data chain is followed to 95% of its blocks,
                      // and every index's root lies past the cut.
                      VerifyCase{"CutShortTable", Subject::kCutShort, 2, kVerifyOutcome[2], {100, 0, 95, 0}},
                      VerifyCase{"HeadlessTable", Subject::kHeadless, 3, kVerifyOutcome[3], {100, 0, 0, 0}},
                      VerifyCase{"NotATable", Subject::kNotATable, 4, kVerifyOutcome[4], {100, 0, 0, 0}},
                      // A refused verify is never shown as nothing: the message
                      // line says it failed, and why (the case's text begins it).
                      VerifyCase{"TableGone", Subject::kGone, -1, "Verification unsuccessful. Not found: ", {0, 0, 0, 0}},
                      VerifyCase{"SideTable", Subject::kSideTable, -1, "Verification unsuccessful. ",
                                 {0, 0, 0, 0}},
                      VerifyCase{"ErrorTableUnwritable", Subject::kErrorTableDir, -1,
                                 "Verification unsuccessful. Input/output error: ", {100, 100, 100, 0}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowVerify, ShowsTheOutcomeOfTheLibrarysLevel) {
  const VerifyCase& c = GetParam();
  const std::string path = Choose(c.subject);
  {
    // The case is what it claims to be.
    std::filesystem::path copy = Dir("probe");
    std::filesystem::create_directories(copy);
    if (c.subject != Subject::kGone && c.subject != Subject::kErrorTableDir && c.subject != Subject::kSideTable) {
      std::filesystem::copy_file(path, copy / "t.db");
      const auto [r, level] = LibraryVerify((copy / "t.db").string());
      ASSERT_EQ(r, 0) << nex::ErrorMessage(r);
      ASSERT_EQ(level, c.level);
    }
  }
  DirtyStatus();
  WindowState expected = Snapshot(form());
  expected.message = c.message;
  expected.gauges = c.gauges;

  CursorWhilePainting cursor(form());
  ExpectNoModal([&] { form().VerifyBtn->click(); });

  WindowState actual = Snapshot(form());
  // A failure's reason names the table: it must begin with the case's text
  // and name the path.
  if (c.level < 0 && actual.message.startsWith(c.message) && actual.message.contains(Native(path)))
    actual.message = c.message;
  EXPECT_EQ(actual, expected);
  EXPECT_GT(cursor.paints(), 0);
  EXPECT_EQ(cursor.paintsWithoutHourglass(), 0);
  ExpectCommandCleanedUp();
}

// ---------------------------------------------------------------------------
// Rebuild

struct RebuildCase {
  const char* name;
  Subject subject;
  bool errorBox;  // the library's verify refuses the table: the engine's error box
  QString message;
  std::array<int, 4> gauges;
  int recordsAfter;  // records the table holds afterwards; -1: not checked
  bool soundAfter;   // the library finds no problem in the table afterwards
};

void PrintTo(const RebuildCase& c, std::ostream* out) { *out << c.name; }

class WindowRebuild : public WindowCommands, public ::testing::WithParamInterface<RebuildCase> {};

INSTANTIATE_TEST_SUITE_P(
    Subjects, WindowRebuild,
    ::testing::Values(
        RebuildCase{"SoundTable", Subject::kSound, false, kRebuildDone, {100, 100, 100, 100}, kRecords, true},
        // Damaged records are lost; the table comes back sound.
        RebuildCase{"GarbledTable", Subject::kGarbled, false, kRebuildDone, {100, 100, 100, 100}, -1, true},
        RebuildCase{"CutShortTable", Subject::kCutShort, false, kRebuildDone, {100, 100, 100, 100}, -1, true},
        // Without a header the library gives no structure: the run ends
        // after verifying, and the message line says why, and for a lost
        // header how to rebuild it all the same. (A case's text that ends
        // in a space begins the message; the rest is the library's reason.)
        RebuildCase{"HeadlessTable", Subject::kHeadless, false, "Rebuild was not successful. ", {100, 0, 0, 0}, -1,
                    false},
        RebuildCase{"NotATable", Subject::kNotATable, false, "Rebuild was not successful. ", {100, 0, 0, 0}, -1,
                    false},
        // Another rebuild of the table is running: this one changes nothing.
        RebuildCase{"AnotherRebuildRunning", Subject::kRebuildRunning, false, "Rebuild was not successful. ",
                    {100, 100, 100, 0}, kRecords, true},
        RebuildCase{"TableGone", Subject::kGone, true, QString(), {0, 0, 0, 0}, -1, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowRebuild, ShowsTheOutcomeOfTheLibrarysRebuild) {
  const RebuildCase& c = GetParam();
  const std::string path = Choose(c.subject);
  DirtyStatus();
  WindowState expected = Snapshot(form());
  expected.message = c.message;
  expected.gauges = c.gauges;

  CursorWhilePainting cursor(form());
  if (c.errorBox) {
    const std::optional<ShownBox> box = AnswerMessageBox([&] { form().RebuildBtn->click(); });
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->title, QCoreApplication::applicationName());
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    EXPECT_TRUE(box->text.contains(Native(path))) << box->text.toStdString();
    // The box names the command the user gave, not a call of the library.
    EXPECT_TRUE(box->text.startsWith("Rebuild ")) << box->text.toStdString();
    EXPECT_FALSE(box->text.contains("RvVerifyTable")) << box->text.toStdString();
  } else {
    ExpectNoModal([&] { form().RebuildBtn->click(); });
  }

  WindowState actual = Snapshot(form());
  if (c.message.endsWith(' ') && actual.message.startsWith(c.message) && actual.message.size() > c.message.size())
    actual.message = c.message;
  if (c.subject == Subject::kHeadless) {
    EXPECT_TRUE(Snapshot(form()).message.contains("header is lost")) << Snapshot(form()).message.toStdString();
  }
  EXPECT_EQ(actual, expected);
  EXPECT_GT(cursor.paints(), 0);
  EXPECT_EQ(cursor.paintsWithoutHourglass(), 0);
  ExpectCommandCleanedUp();

  if (c.recordsAfter >= 0) {
    EXPECT_EQ(nex::Table(path).recordCount(), static_cast<std::uint64_t>(c.recordsAfter));
  }
  if (c.soundAfter) {
    const auto [r, level] = LibraryVerify(path);
    EXPECT_EQ(r, 0) << nex::ErrorMessage(r);
    EXPECT_EQ(level, 0) << "the table is not sound after the run";
  }
}

// ---------------------------------------------------------------------------
// Path length and the session after a command

struct PathLengthCase {
  const char* name;
  std::string path;
  bool refusedBeforeLibrary;
};

void PrintTo(const PathLengthCase& c, std::ostream* out) { *out << c.name; }

class WindowRebuildPath : public WindowCommands, public ::testing::WithParamInterface<PathLengthCase> {};

// "/" followed by `unit` repeated, `bytes` bytes in all.
std::string LongPath(std::size_t bytes, const std::string& unit) {
  std::string p = "/";
  while (p.size() < bytes) p += unit;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WindowRebuildPath,
    ::testing::Values(PathLengthCase{"Bytes260", LongPath(260, "a"), false},
                      PathLengthCase{"Bytes261", LongPath(261, "a"), true},
                      PathLengthCase{"Bytes1000", LongPath(1000, "b"), true},
                      // 131 characters, but 261 bytes as the library would receive them.
                      PathLengthCase{"TwoByteCharacters261Bytes", LongPath(261, "\xC3\xA9"), true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowRebuildPath, LongPathIsRefusedBeforeAnyLibraryCall) {
  const PathLengthCase& c = GetParam();
  form().SetTableLocation(c.path);
  ASSERT_EQ(form().TablePath(), c.path);
  ASSERT_NE(form().Util, nullptr);
  // Each run of a command that reaches the library starts a new library
  // session; a refusal before any library call leaves the handle as it was.
  const RvSession handle = form().Util->Session;
  DirtyStatus();

  const std::optional<ShownBox> box = AnswerMessageBox([&] { form().RebuildBtn->click(); });
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->title, QCoreApplication::applicationName());
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  if (c.refusedBeforeLibrary) {
    EXPECT_TRUE(box->text.contains(QString::number(c.path.size()))) << box->text.toStdString();
    EXPECT_TRUE(box->text.contains(QStringLiteral("260"))) << box->text.toStdString();
    EXPECT_EQ(form().Util->Session, handle);
  } else {
    EXPECT_NE(form().Util->Session, handle);
  }
  EXPECT_TRUE(form().MessageLB->text().isEmpty());
  EXPECT_EQ(Progress(), (std::array<int, 4>{}));
  ExpectCommandCleanedUp();
}

TEST_F(WindowCommands, LibrarySessionStillWorksAfterEveryKindOfRun) {
  const std::string path = Choose(Subject::kSound);
  ExpectNoModal([&] {
    form().VerifyBtn->click();
    form().VerifyBtn->click();
    form().RebuildBtn->click();
  });
  EXPECT_EQ(form().MessageLB->text(), kRebuildDone);
  std::filesystem::remove(path);
  AnswerMessageBox([&] { form().RebuildBtn->click(); });

  ASSERT_NE(form().Util, nullptr);
  std::array<std::uint8_t, kCurPropsBytes> props{};
  EXPECT_EQ(RvFillCURProps(form().Util->Session, sound_.c_str(), props.data()), 0);
  ExpectNoModal([&] {
    PickAlias(kDemoAlias);
    PickTable("orders.db");
  });
  EXPECT_EQ(Snapshot(form()).figures, FigureTexts(TablePath("orders.db")));
}


// ---------------------------------------------------------------------------
// Input queued while a command runs

// What the user does while the run blocks the event loop; the events wait
// in the queue, as the windowing system's would.
enum class Queued {
  kClick,               // press and release on the button
  kClickThroughWindow,  // press and release at the button, sent to the native window
  kDoubleClickSecond,   // the second half of a double click on the button
  kSpace,               // Space pressed and released on the button
};

// When the input is queued: while the library reports progress on the data
// gauge, or at the start of the run (for a run the library refuses at once).
enum class QueuedWhen { kLibraryWorking, kRunStart };

// Posts `input` for one button of the main window the first time the data
// gauge paints under the hourglass (and, with kLibraryWorking, shows
// progress), that is from inside the running command.
class QueueInputMidRun : public QObject {
 public:
  QueueInputMidRun(TMainForm& form, QPushButton& target, Queued input, QueuedWhen when)
      : form_(form), target_(target), input_(input), when_(when) {
    form.PBData->installEventFilter(this);
  }
  bool posted() const { return posted_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (posted_ || event->type() != QEvent::Paint || vcl::Screen().cursor() != vcl::crHourGlass) return false;
    if (when_ == QueuedWhen::kLibraryWorking && form_.PBData->progress() == 0) return false;
    posted_ = true;
    const QPointF local = QRectF(target_.rect()).center();
    const QPointF global = target_.mapToGlobal(local);
    switch (input_) {
      case Queued::kClick:
        PostMouse(&target_, QEvent::MouseButtonPress, local, global, Qt::LeftButton);
        PostMouse(&target_, QEvent::MouseButtonRelease, local, global, Qt::NoButton);
        break;
      case Queued::kClickThroughWindow: {
        QWindow* window = form_.windowHandle();
        const QPointF inWindow = target_.mapTo(&form_, local);
        PostMouse(window, QEvent::MouseButtonPress, inWindow, global, Qt::LeftButton);
        PostMouse(window, QEvent::MouseButtonRelease, inWindow, global, Qt::NoButton);
        break;
      }
      case Queued::kDoubleClickSecond:
        PostMouse(&target_, QEvent::MouseButtonDblClick, local, global, Qt::LeftButton);
        PostMouse(&target_, QEvent::MouseButtonRelease, local, global, Qt::NoButton);
        break;
      case Queued::kSpace:
        for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease})
          QCoreApplication::postEvent(&target_, new QKeyEvent(t, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
        break;
    }
    return false;
  }

 private:
  static void PostMouse(QObject* receiver, QEvent::Type type, QPointF local, QPointF global, Qt::MouseButtons held) {
    QCoreApplication::postEvent(receiver, new QMouseEvent(type, local, global, Qt::LeftButton, held, Qt::NoModifier));
  }

  TMainForm& form_;
  QPushButton& target_;
  Queued input_;
  QueuedWhen when_;
  bool posted_ = false;
};

// Closes every modal widget that comes while it lives, however many come
// (so a test fails rather than hangs on one it did not expect), and records
// what each showed.
class ModalCloser {
 public:
  ModalCloser() {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      auto* box = qobject_cast<QMessageBox*>(modal);
      shown_ << QString::fromLatin1(modal->metaObject()->className()) + ": " + (box ? box->text() : QString());
      modal->close();
    });
    timer_.start(kPollIntervalMs);
  }
  const QStringList& shown() const { return shown_; }

 private:
  static constexpr int kPollIntervalMs = 10;
  QTimer timer_;
  QStringList shown_;
};

struct QueuedInputCase {
  const char* name;
  Subject subject;
  QPushButton* TMainForm::*command;  // clicked first: runs Verify or Rebuild
  QPushButton* TMainForm::*target;   // receives the queued input
  Queued input;
  QueuedWhen when;
  bool errorBox;    // the run ends by an exception, shown in the error box
  QString message;  // what the first run leaves on the message line
};

void PrintTo(const QueuedInputCase& c, std::ostream* out) { *out << c.name; }

class WindowQueuedInput : public WindowCommands, public ::testing::WithParamInterface<QueuedInputCase> {
 protected:
  // Counts each button's clicked signals: every one the window turns into a
  // command, the test's own clicks included.
  void CountClicks() {
    for (QPushButton* b : {form().VerifyBtn, form().RebuildBtn, form().ExitBtn})
      QObject::connect(b, &QPushButton::clicked, &counter_, [this, b] { ++clicks_[b]; });
  }
  int Clicks(QPushButton* b) { return clicks_[b]; }

  QObject counter_;
  std::map<QPushButton*, int> clicks_;
};

INSTANTIATE_TEST_SUITE_P(
    Inputs, WindowQueuedInput,
    ::testing::Values(
        QueuedInputCase{"RebuildThenClickOnRebuild", Subject::kGarbled, &TMainForm::RebuildBtn,
                        &TMainForm::RebuildBtn, Queued::kClick, QueuedWhen::kLibraryWorking, false, kRebuildDone},
        QueuedInputCase{"RebuildDoubleClicked", Subject::kGarbled, &TMainForm::RebuildBtn, &TMainForm::RebuildBtn,
                        Queued::kDoubleClickSecond, QueuedWhen::kLibraryWorking, false, kRebuildDone},
        QueuedInputCase{"RebuildThenClickThroughWindow", Subject::kGarbled, &TMainForm::RebuildBtn,
                        &TMainForm::RebuildBtn, Queued::kClickThroughWindow, QueuedWhen::kLibraryWorking, false,
                        kRebuildDone},
        QueuedInputCase{"RebuildThenSpaceOnRebuild", Subject::kGarbled, &TMainForm::RebuildBtn,
                        &TMainForm::RebuildBtn, Queued::kSpace, QueuedWhen::kLibraryWorking, false, kRebuildDone},
        QueuedInputCase{"RebuildThenClickOnExit", Subject::kGarbled, &TMainForm::RebuildBtn, &TMainForm::ExitBtn,
                        Queued::kClick, QueuedWhen::kLibraryWorking, false, kRebuildDone},
        QueuedInputCase{"RefusedRebuildThenClickOnRebuild", Subject::kGone, &TMainForm::RebuildBtn,
                        &TMainForm::RebuildBtn, Queued::kClick, QueuedWhen::kRunStart, true, QString()},
        QueuedInputCase{"VerifyThenClickOnVerify", Subject::kGarbled, &TMainForm::VerifyBtn, &TMainForm::VerifyBtn,
                        Queued::kClick, QueuedWhen::kLibraryWorking, false, kVerifyOutcome[1]},
        QueuedInputCase{"VerifyDoubleClicked", Subject::kGarbled, &TMainForm::VerifyBtn, &TMainForm::VerifyBtn,
                        Queued::kDoubleClickSecond, QueuedWhen::kLibraryWorking, false, kVerifyOutcome[1]}),
    [](const auto& row) { return std::string(row.param.name); });

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under `dir`, whatever the layout of the side tables, with a
// hash of its bytes.
std::map<std::string, std::size_t> FilesUnder(const std::string& dir) {
  std::map<std::string, std::size_t> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out[entry.path().string()] = std::hash<std::string>{}(ReadBytes(entry.path()));
  return out;
}

TEST_P(WindowQueuedInput, InputQueuedDuringARunStartsNoSecondRun) {
  const QueuedInputCase& c = GetParam();
  QPushButton* command = form().*c.command;
  QPushButton* target = form().*c.target;
  const std::string path = Choose(c.subject);
  const std::string original = c.subject == Subject::kGone ? std::string() : ReadBytes(path);
  CountClicks();
  DirtyStatus();
  QueueInputMidRun queue(form(), *target, c.input, c.when);

  // A refused run shows the error box once; a second run would show another.
  const qsizetype boxesPerRun = c.errorBox ? 1 : 0;
  ModalCloser modals;
  command->click();
  ASSERT_TRUE(queue.posted()) << "the input was not queued during the run";
  const WindowState afterRun = Snapshot(form());
  const std::map<std::string, std::size_t> filesAfterRun = FilesUnder(Dir("case"));
  // Whatever is still queued is delivered now; a second run would show here.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();

  EXPECT_EQ(modals.shown().size(), boxesPerRun) << modals.shown().join(QStringLiteral("; ")).toStdString();
  EXPECT_EQ(Clicks(command), 1);
  if (target != command) {
    EXPECT_EQ(Clicks(target), 0);
  }
  EXPECT_TRUE(form().isVisible()) << "the window closed";
  EXPECT_EQ(Snapshot(form()), afterRun);
  EXPECT_EQ(afterRun.message, c.message);
  ExpectCommandCleanedUp();
  // The first run's table, backup and side tables stay as it left them.
  EXPECT_EQ(FilesUnder(Dir("case")), filesAfterRun);
  if (c.command == &TMainForm::RebuildBtn && !c.errorBox) {
    // The one backup holds the damaged original; a second run would have
    // replaced it with the rebuilt table, or added a backup of its own.
    ASSERT_TRUE(ReadBytes(path) != original) << "the rebuild changed nothing, so a second one would not show";
    std::vector<std::string> backups;
    for (const auto& [file, hash] : filesAfterRun)
      if (std::filesystem::path(file).filename() == "Backup.Db") backups.push_back(file);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(ReadBytes(backups[0]) == original) << backups[0] << " is not the damaged original";
  }

  // The window takes a click again once the run is over.
  QTest::mouseClick(command, Qt::LeftButton);
  EXPECT_EQ(Clicks(command), 2);
  EXPECT_EQ(modals.shown().size(), 2 * boxesPerRun) << modals.shown().join(QStringLiteral("; ")).toStdString();
  EXPECT_EQ(form().MessageLB->text(), c.message);
}

// ---------------------------------------------------------------------------
// Details: one click from the status area after a run

class WindowDetails : public WindowCommands {
 protected:
  // Clicks the status area's link and returns the details window it opens.
  DetailsWindow& OpenDetails() {
    QLabel* link = form().Details->Link();
    EXPECT_TRUE(link->isVisible()) << "no details link after the run";
    QTest::mouseClick(link, Qt::LeftButton);
    DetailsWindow* window = form().Details->Window();
    if (!window || !window->isVisible()) throw std::runtime_error("the details window did not open");
    return *window;
  }
  // The rows of a table widget's column, by header text.
  static QStringList Column(const QTableWidget& t, const QString& header) {
    QStringList out;
    for (int c = 0; c < t.columnCount(); ++c)
      if (t.horizontalHeaderItem(c)->text() == header)
        for (int r = 0; r < t.rowCount(); ++r) out << t.item(r, c)->text();
    return out;
  }
  // Answers the next message box with `button`; returns its text.
  static QString Answer(QMessageBox::StandardButton button, const std::function<void()>& action) {
    QString text;
    ModalAnswerer<QMessageBox> answerer([&](QMessageBox& box) {
      text = box.text();
      box.button(button)->click();
    });
    action();
    EXPECT_TRUE(answerer.answered()) << "no message box came";
    return text;
  }
};

// After a verify of a table with a garbled block: the findings, sortable,
// and a block map with the failing block in the damaged colour, named under
// the pointer.
TEST_F(WindowDetails, AVerifysFindingsAndBlockMapAreOneClickAway) {
  const std::string path = Choose(Subject::kGarbled);
  const auto damagedBlock = static_cast<int>(std::filesystem::file_size(path) / 2 / kBlockSize);
  EXPECT_FALSE(form().Details->Link()->isVisible());
  form().VerifyBtn->click();
  ASSERT_EQ(form().Message(), kVerifyOutcome[1]);
  DetailsWindow& details = OpenDetails();

  EXPECT_TRUE(details.Summary->text().contains(Native(path)));
  ASSERT_GT(details.Findings->rowCount(), 0);
  EXPECT_TRUE(details.Findings->isSortingEnabled());
  const QStringList blocks = Column(*details.Findings, "Block");
  EXPECT_TRUE(blocks.contains(QString::number(damagedBlock))) << blocks.join(',').toStdString();

  EXPECT_TRUE(details.Map->Cells().empty()) << "the map is read only when it is looked at";
  details.Tabs->setCurrentIndex(1);
  const BlockMapView& map = *details.Map;
  ASSERT_EQ(map.Cells().size(), std::filesystem::file_size(path) / kBlockSize) << "one cell per block";
  const QImage image = details.Map->grab().toImage();
  // Sampled at the top of a cell's middle column, clear of every state's mark.
  const auto colourAt = [&](int cell) {
    const QRect r = map.CellRect(cell);
    return image.pixelColor(r.left() + r.width() / 2, r.top() + 1).rgb() & 0xFFFFFF;
  };
  EXPECT_EQ(colourAt(damagedBlock), ravlin::BlockStateColour(ravlin::BlockState::kDamaged));
  EXPECT_EQ(colourAt(0), ravlin::BlockStateColour(ravlin::BlockState::kHeader));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&details));
  // The pointer moves onto the cell (a move event, as the window system
  // delivers one when the pointer crosses the widget).
  const QPoint at = map.CellRect(damagedBlock).center();
  QMouseEvent move(QEvent::MouseMove, at, details.Map->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(details.Map, &move);
  // Named in the findings' words.
  EXPECT_EQ(details.PointerLabel->text(),
            "block " + QString::number(damagedBlock) + ": damaged: data block " + QString::number(damagedBlock) +
                " fails its checksum");

  // Another table chosen: the link goes, as the run was not that table's.
  PickFile(sound_);
  EXPECT_FALSE(form().Details->Link()->isVisible());
  EXPECT_FALSE(details.isVisible());
}

// After a rebuild: its counts and run folder, its report's rows, and the
// history with a restore that asks first and puts the damaged table back.
TEST_F(WindowDetails, ARebuildsReportAndARestoreAreOneClickAway) {
  const std::string path = Choose(Subject::kGarbled);
  const std::string damaged = ReadBytes(path);
  form().RebuildBtn->click();
  ASSERT_EQ(form().Message(), kRebuildDone);
  DetailsWindow& details = OpenDetails();
  EXPECT_TRUE(details.Summary->text().contains("kept in the table")) << details.Summary->text().toStdString();
  EXPECT_TRUE(std::filesystem::is_directory(details.FolderLabel->toolTip().toStdString()));
  EXPECT_GT(details.Findings->rowCount(), 0) << "the rebuild's report has no rows";
  ASSERT_EQ(details.History->rowCount(), 1);

  details.History->selectRow(0);
  ASSERT_TRUE(details.RestoreBtn->isEnabled());
  // Declined: nothing changes.
  const QString question = Answer(QMessageBox::No, [&] { details.RestoreBtn->click(); });
  EXPECT_TRUE(question.contains(Native(path))) << question.toStdString();
  EXPECT_NE(ReadBytes(path), damaged);
  // Confirmed: the damaged table is back, the table it replaced is kept.
  details.History->selectRow(0);
  Answer(QMessageBox::Yes, [&] { details.RestoreBtn->click(); });
  EXPECT_EQ(ReadBytes(path), damaged);
  EXPECT_TRUE(form().Message().startsWith("Restore was successful")) << form().Message().toStdString();
  EXPECT_EQ(details.History->rowCount(), 2);
}

// A table whose header is lost: verify says it must be rebuilt by hand, and
// the details window rebuilds it with the structure of another table.
TEST_F(WindowDetails, ATableWithoutAHeaderIsRebuiltWithAnotherTablesStructure) {
  const std::string path = Choose(Subject::kHeadless);
  form().VerifyBtn->click();
  ASSERT_EQ(form().Message(), kVerifyOutcome[3]);
  DetailsWindow& details = OpenDetails();
  ASSERT_FALSE(details.RebuildWithBtn->isHidden());
  details.RebuildWithStructureOf(sound_);
  EXPECT_EQ(form().Message(), kRebuildDone);
  EXPECT_EQ(nex::Table(path).recordCount(), static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(LibraryVerify(path).second, 0);
  EXPECT_EQ(form().FieldsLB->text(), "4") << "the panel shows the rebuilt table";
}

// ---------------------------------------------------------------------------
// What the window says of a run: the verdict beside the link, and Details

// A copy of the sound table damaged by `damage` (none: left sound).
class WindowVerdicts : public WindowDetails {
 protected:
  std::string Sample(const char* name, std::string (*damage)(const std::string&)) {
    const std::string dir = Dir(name);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/t.db";
    std::filesystem::copy_file(sound_, path);
    if (damage) damage(path);
    PickFile(path);
    return path;
  }
  QString LinkText() { return form().Details->Link()->text(); }
  // Rows of the findings the window's verify wrote.
  static std::uint64_t FindingsRows(const std::string& table) {
    return nex::Table(table + ".repair/VERIFY.DB").recordCount();
  }
  static ravlin::RepairRun NewestRun(const std::string& table) {
    std::vector<ravlin::RepairRun> runs;
    EXPECT_EQ(ravlin::ListRepairRuns(table, runs), nex::kOk);
    if (runs.empty()) throw std::runtime_error("no run of " + table);
    return runs.front();
  }
};

std::string CopyFirstDataBlockOver(const std::string& p) { return testing::damage::CopyBlockOver(p); }
std::string GiveADuplicateKey(const std::string& p) { return testing::damage::DuplicateUniqueKey(p); }

TEST_F(WindowVerdicts, VerifyNamesTheProblemsFoundOrNone) {
  Sample("sound", nullptr);
  form().VerifyBtn->click();
  EXPECT_EQ(LinkText(), "No problems. Details...");

  const std::string damaged = Sample("misplaced", CopyFirstDataBlockOver);
  form().VerifyBtn->click();
  ASSERT_EQ(form().Message(), kVerifyOutcome[1]);
  const std::uint64_t rows = FindingsRows(damaged);
  ASSERT_GT(rows, 0u);
  EXPECT_EQ(LinkText(), QString("%1 %2 found. Details...").arg(rows).arg(rows == 1 ? "problem" : "problems"));
}

// The header's count against what came back: "lost" is said only of records
// that are, in the link and in Details, and the block sentence is true.
TEST_F(WindowVerdicts, RebuildSaysHowManyRecordsWereLostAndSetAside) {
  const std::string path = Sample("misplaced", CopyFirstDataBlockOver);
  form().RebuildBtn->click();
  ASSERT_EQ(form().Message(), kRebuildDone) << "the outcome text stays as it is";
  const ravlin::RepairRun run = NewestRun(path);
  ASSERT_TRUE(run.countsKnown);
  ASSERT_LT(run.salvaged, static_cast<std::uint64_t>(kRecords)) << "the damage lost no record";
  const std::uint64_t lost = kRecords - run.salvaged, aside = run.keyViolations + run.problems;
  const QString counted = QLocale(QLocale::English).toString(kRecords);
  EXPECT_EQ(LinkText(), QString("%1 of %2 records lost").arg(lost).arg(counted) +
                            (aside ? QString(", %1 set aside.").arg(aside) : QString(".")) + " Details...");
  DetailsWindow& details = OpenDetails();
  const QString summary = details.Summary->text();
  EXPECT_TRUE(summary.contains("The header counted " + counted + " records")) << summary.toStdString();
  EXPECT_TRUE(summary.contains(QString("%1 lost").arg(lost))) << summary.toStdString();

  // Rebuilt again, every record the header now counts comes back: no word of loss.
  form().RebuildBtn->click();
  EXPECT_EQ(LinkText(), "All " + QLocale(QLocale::English).toString(static_cast<qulonglong>(run.kept)) +
                            " records kept. Details...");
  const QString again = OpenDetails().Summary->text();
  EXPECT_FALSE(again.contains("lost")) << again.toStdString();
  EXPECT_TRUE(again.contains("Every block could be read.")) << again.toStdString();
}

// The records a rebuild set aside are a tab away, with their reasons, and
// go out as CSV.
TEST_F(WindowVerdicts, SetAsideRecordsAreListedAndExported) {
  const std::string path = Sample("duplicate", GiveADuplicateKey);
  form().RebuildBtn->click();
  ASSERT_EQ(form().Message(), kRebuildDone);
  const ravlin::RepairRun run = NewestRun(path);
  ASSERT_GT(run.keyViolations + run.problems, 0u);
  EXPECT_TRUE(LinkText().contains(" set aside.")) << LinkText().toStdString();
  DetailsWindow& details = OpenDetails();
  details.Tabs->setCurrentIndex(DetailsWindow::kSetAsideTab);
  EXPECT_EQ(static_cast<std::uint64_t>(details.KeyViolations->rowCount()), run.keyViolations);
  EXPECT_EQ(static_cast<std::uint64_t>(details.Problems->rowCount()), run.problems);
  QTableWidget& shown = run.keyViolations ? *details.KeyViolations : *details.Problems;
  const QStringList reasons = Column(shown, "Rebuild Reason");
  ASSERT_FALSE(reasons.isEmpty());
  EXPECT_FALSE(reasons.front().isEmpty());

  const std::string csv = Dir("duplicate") + "/aside.csv";
  details.ExportSetAside(run.keyViolations ? 0 : 1, csv);
  std::ifstream in(csv);
  std::string header, line;
  std::getline(in, header);
  EXPECT_NE(header.find("Rebuild Reason"), std::string::npos) << header;
  std::uint64_t lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, run.keyViolations ? run.keyViolations : run.problems);
}

// ---------------------------------------------------------------------------
// No silent wait; every long run can be given up

// Calls `act` from the event loop every 5 ms while a run lets it turn.
class DuringRun {
 public:
  explicit DuringRun(std::function<void()> act) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, std::move(act));
    timer_.start();
  }

 private:
  QTimer timer_;
};

TEST_F(WindowVerdicts, AWaitForTheLockSaysWhoHoldsItAndEscapeGivesItUp) {
  const std::string path = Sample("held", nullptr);
  const std::string before = ReadBytes(path);
  LockHolder holder(path);
  ::setenv("MENDWELL_LOCK_WAIT", "60", 1);
  QString seen;
  bool pressed = false;
  DuringRun escape([&] {
    const QString message = form().Message();
    if (pressed || !message.startsWith("Waiting ")) return;
    seen = message;
    if (message.startsWith("Waiting 1 s for ")) {
      pressed = true;
      QTest::keyClick(&form(), Qt::Key_Escape);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  form().RebuildBtn->click();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(seen.contains(QString::number(holder.pid()))) << seen.toStdString();
  EXPECT_TRUE(pressed) << "the message never counted a second: " << seen.toStdString();
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the wait was not given up";
  EXPECT_TRUE(form().Message().startsWith("Rebuild was not successful. It was cancelled"))
      << form().Message().toStdString();
  EXPECT_EQ(ReadBytes(path), before);
  EXPECT_FALSE(form().CancelBtn->isVisible());
  ExpectCommandCleanedUp();
}

TEST_F(WindowVerdicts, EscapeGivesUpARebuildOfALargeTableAndReplacesNothing) {
  const std::string dir = Dir("large");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/big.db";
  tambril::cli::StructureSpec spec;
  spec.fields = {"CustNo:long:key", "Name:alpha(60):required", "City:alpha(20)"};
  spec.indexes = {"ByCity=City", "ByName=Name"};
  MakeTable(path, spec);
  std::vector<std::vector<std::string>> rows;
  constexpr int kRows = 500000;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({std::to_string(i), "Customer number " + std::to_string(static_cast<long long>(i) * 7919 % kRows), "City " + std::to_string(i % 97)});
  AppendRows(path, rows);
  PickFile(path);
  const std::string before = ReadBytes(path);
  bool pressed = false, verified = false;
  // Given up once the rebuild itself works, after its verify: its reports
  // set the gauges of the phases it reads back, and then move Rebuild.
  DuringRun escape([&] {
    const std::array<int, 4> gauges = Progress();
    const bool verifyDone = gauges == std::array<int, 4>{100, 100, 100, 0};
    verified = verified || verifyDone;
    if (pressed || !verified || verifyDone || gauges == std::array<int, 4>{100, 100, 100, 100}) return;
    EXPECT_TRUE(form().CancelBtn->isVisible());
    pressed = true;
    QTest::keyClick(form().RebuildBtn, Qt::Key_Escape);
  });
  form().RebuildBtn->click();
  ASSERT_TRUE(pressed) << "the rebuild let no input through while it wrote";
  EXPECT_EQ(form().Message(), "Rebuild was not successful. It was cancelled; the table is as it was.");
  EXPECT_EQ(ReadBytes(path), before);
  const ravlin::RepairRun run = NewestRun(path);
  EXPECT_EQ(run.outcome, ravlin::RunOutcome::kCancelled);
  ExpectCommandCleanedUp();
}

// ---------------------------------------------------------------------------
// Every control reachable and working

TEST_F(WindowVerdicts, TabReachesTheLinkAndLeavesTheTablesOfDetails) {
  Sample("sound", nullptr);
  form().RebuildBtn->click();
  ASSERT_EQ(form().Message(), kRebuildDone);
  ShowActive();
  // The off-screen platform leaves the closed file dialog the active window.
  QApplication::setActiveWindow(&form());
  form().RebuildBtn->setFocus(Qt::TabFocusReason);
  QTest::keyClick(form().RebuildBtn, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form().Details->Link())
      << "Tab after Rebuild reaches " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  QTest::keyClick(form().Details->Link(), Qt::Key_Return);
  DetailsWindow* details = form().Details->Window();
  ASSERT_TRUE(details && details->isVisible()) << "Enter on the link opened nothing";
  details->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(details));

  details->Tabs->setCurrentIndex(DetailsWindow::kHistoryTab);
  details->History->setFocus(Qt::TabFocusReason);
  details->History->selectRow(0);
  QTest::keyClick(details->History, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), details->RestoreBtn) << "Tab stays in the history";
  details->Tabs->setCurrentIndex(DetailsWindow::kFindingsTab);
  details->Findings->setFocus(Qt::TabFocusReason);
  QTest::keyClick(details->Findings, Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), details->Findings) << "Tab stays in the findings";
}

TEST_F(WindowVerdicts, TheMapNamesTheBlockUnderThePointerAfterAClickOnItsTab) {
  const std::string path = Sample("misplaced", CopyFirstDataBlockOver);
  form().VerifyBtn->click();
  DetailsWindow& details = OpenDetails();
  details.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&details));
  QTabBar* bar = details.Tabs->tabBar();
  // Through the window system, as a user's click comes: press, then release.
  QTest::mouseClick(details.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                    bar->mapTo(&details, bar->tabRect(DetailsWindow::kMapTab).center()));
  ASSERT_EQ(details.Tabs->currentIndex(), DetailsWindow::kMapTab);
  ASSERT_FALSE(details.Map->Cells().empty());
  QApplication::processEvents();
  QTest::mouseMove(details.windowHandle(), details.Map->mapTo(&details, details.Map->CellRect(2).center()));
  QTest::mouseMove(details.windowHandle(), details.Map->mapTo(&details, details.Map->CellRect(1).center()));
  QApplication::processEvents();
  EXPECT_TRUE(details.PointerLabel->text().startsWith("block 1: ")) << details.PointerLabel->text().toStdString();
  // The words for a damaged block are those of the findings.
  const ravlin::BlockMap& map = details.Map->Map();
  for (std::size_t n = 0; n < map.states.size(); ++n)
    if (map.states[n] == ravlin::BlockState::kDamaged) {
      const QString said = details.Map->Describe(static_cast<int>(n));
      const QStringList messages = Column(*details.Findings, "Message");
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const QString& m) { return said.endsWith(m); }))
          << said.toStdString();
    }
}

TEST_F(WindowVerdicts, OpenFolderShowsThePathWhenNoFileManagerTakesIt) {
  Sample("sound", nullptr);
  form().RebuildBtn->click();
  DetailsWindow& details = OpenDetails();
  const QString folder = details.FolderLabel->toolTip();
  ASSERT_FALSE(folder.isEmpty());
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", Dir("empty").c_str(), 1);
  QString shown;
  ModalAnswerer<QDialog> answerer([&](QDialog& box) {
    if (auto* edit = box.findChild<QLineEdit*>("FolderPath")) shown = edit->text();
    if (auto* copy = box.findChild<QPushButton*>("CopyPathBtn")) copy->click();
    box.reject();
  });
  details.OpenFolderBtn->click();
  ::setenv("PATH", savedPath.c_str(), 1);
  EXPECT_TRUE(answerer.answered());
  EXPECT_EQ(shown, folder);
  EXPECT_EQ(QApplication::clipboard()->text(), folder);
}

// A restore whose backup changed since its run kept it is refused, says so,
// and leaves the table and the figures of the sound table alone; one that is
// sound is previewed, then headed "Restore of" in Details.
TEST_F(WindowVerdicts, RestoreShowsWhatItPutsBackAndRefusesAChangedBackup) {
  const std::string path = Sample("misplaced", CopyFirstDataBlockOver);
  form().RebuildBtn->click();
  ASSERT_EQ(form().Message(), kRebuildDone);
  const ravlin::RepairRun run = NewestRun(path);
  const std::string rebuilt = ReadBytes(path);
  const QStringList figures = Snapshot(form()).figures;
  DetailsWindow& details = OpenDetails();

  const std::string kept = ReadBytes(run.backup);
  std::filesystem::resize_file(run.backup, kept.size() / 2);
  details.Refresh();
  details.History->selectRow(0);
  ExpectNoMessageBox([&] { details.RestoreRow(0); });
  EXPECT_TRUE(form().Message().startsWith("Restore was not successful. ")) << form().Message().toStdString();
  EXPECT_EQ(ReadBytes(path), rebuilt);
  EXPECT_EQ(Snapshot(form()).figures, figures);

  { std::ofstream(run.backup, std::ios::binary | std::ios::trunc) << kept; }
  details.Refresh();
  const QString question = Answer(QMessageBox::Yes, [&] { details.RestoreRow(0); });
  EXPECT_TRUE(question.contains(QLocale(QLocale::English).toString(static_cast<qulonglong>(kept.size())) + " bytes"))
      << question.toStdString();
  EXPECT_TRUE(question.contains("records")) << question.toStdString();
  EXPECT_EQ(ReadBytes(path), kept);
  EXPECT_TRUE(details.Summary->text().startsWith("Restore of ")) << details.Summary->text().toStdString();
}

// ---------------------------------------------------------------------------
// Details fits the screen at every scale factor

// Run in a process of its own, with QT_SCALE_FACTOR set before the
// application starts (the parent test below); skipped otherwise.
TEST_F(WindowVerdicts, DetailsFitsTheScreenAtThisScale) {
  if (!std::getenv("MENDWELL_SCALE_CASE")) GTEST_SKIP() << "run by DetailsFitsTheScreenAtEveryScale";
  Sample("sound", nullptr);
  form().VerifyBtn->click();
  DetailsWindow& details = OpenDetails();
  QApplication::processEvents();
  const QRect area = details.screen()->availableGeometry();
  EXPECT_TRUE(area.contains(details.frameGeometry()))
      << "screen " << area.width() << "x" << area.height() << ", window at " << details.frameGeometry().x() << ","
      << details.frameGeometry().y() << " " << details.frameGeometry().width() << "x"
      << details.frameGeometry().height();
  details.Tabs->setCurrentIndex(DetailsWindow::kHistoryTab);
  QApplication::processEvents();
  const QRect restore(details.RestoreBtn->mapToGlobal(QPoint(0, 0)), details.RestoreBtn->size());
  EXPECT_TRUE(area.contains(restore)) << "Restore... is off the screen";
  // Where the screen has room for both side by side, neither covers the other.
  if (area.width() >= form().frameGeometry().width() + details.frameGeometry().width()) {
    EXPECT_FALSE(details.frameGeometry().intersects(form().frameGeometry())) << "Details covers the main window";
  }
}

TEST(DetailsScale, DetailsFitsTheScreenAtEveryScale) {
  // A 1440x900 screen, as a laptop's.
  const TempDir dir;
  const std::string config = (dir.path() / "screen.json").string();
  WriteFile(config, R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1440, "height": 900,
                        "logicalDpi": 96, "logicalBpi": 96, "dpr": 1}]})");
  for (const char* scale : {"1", "1.5", "2"}) {
    const std::string command = "MENDWELL_SCALE_CASE=1 QT_SCALE_FACTOR=" + std::string(scale) +
                                " QT_QPA_PLATFORM=offscreen:configfile=" + config + " /proc/" +
                                std::to_string(::getpid()) +
                                "/exe --gtest_filter=WindowVerdicts.DetailsFitsTheScreenAtThisScale 2>&1";
    std::string output;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) output.append(buffer, n);
      EXPECT_EQ(::pclose(out), 0) << "at scale " << scale << ":\n" << output;
    } else {
      ADD_FAILURE() << "cannot run " << command;
    }
  }
}

}  // namespace
}  // namespace mendwell::test
