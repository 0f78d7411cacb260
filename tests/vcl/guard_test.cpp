/*
 * Exercises the guard layer. ShowErrorBox shows a critical box titled with the application name,
 * with OK as its only button. Guarded runs a callable once and turns any exception that escapes it
 * into such a box, then returns normally. Connect wires a signal to a handler under the same
 * protection, forwards the signal's arguments (or fewer) and ends with its context object.
 * FatalErrorBox shows its box and then ends the process with status 1. Each box is answered from
 * inside its own event loop.
 */
#include "vcl/guard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "nex/errors.h"
#include "tests/vcl/gui_test_support.h"
#include "vcl/engine_error.h"
#include "vcl/error_box.h"

namespace vcl {
namespace {

using test::Describe;
using test::GuiTest;
using test::ModalAnswerer;
using test::ShownBox;

// Arms an answerer that records the box and presses its OK button.
class BoxCatcher {
 public:
  // The answerer starts polling as soon as it is built, so a catcher must exist before the call
  // that shows the box. The box is described before OK is clicked, while it is still up.
  BoxCatcher()
      : answerer_([this](QMessageBox& box) {
          shown_ = Describe(box);
          if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->click();
        }) {}
  bool shown() const { return answerer_.answered(); }
  const ShownBox& box() const { return shown_; }
  QString unexpected() const { return answerer_.unexpected(); }

 private:
  // Declared before answerer_, so it is built before the lambda that writes it can run, and
  // destroyed after the polling has stopped.
  ShownBox shown_;
  ModalAnswerer<QMessageBox> answerer_;
};

// An ASSERT inside a helper returns only from the helper, so the remaining checks are skipped but
// the calling test goes on.
void ExpectApplicationErrorBox(const BoxCatcher& catcher, const QString& text) {
  ASSERT_TRUE(catcher.shown()) << "no error box; other modal widget: "
                               << catcher.unexpected().toStdString();
  EXPECT_EQ(catcher.box().title, QCoreApplication::applicationName());
  // Keeps the equality above from passing trivially when no application name is set.
  EXPECT_FALSE(catcher.box().title.isEmpty());
  EXPECT_EQ(catcher.box().text, text);
  EXPECT_EQ(catcher.box().icon, QMessageBox::Critical);
  EXPECT_EQ(catcher.box().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

using ErrorBox = GuiTest;

TEST_F(ErrorBox, IsCriticalWithApplicationNameAndOnlyOk) {
  BoxCatcher catcher;
  // The markup characters must come back unchanged from the box's text.
  ShowErrorBox(QStringLiteral("Table <orders> & co is damaged"));
  ExpectApplicationErrorBox(catcher, QStringLiteral("Table <orders> & co is damaged"));
}

// One row per kind of thrown value: `raise` throws it from inside Guarded, and `expectedText` is
// the exact text the box must show.
struct EscapingException {
  const char* name;
  std::function<void()> raise;
  QString expectedText;
};

// Test names and messages show the case name.
void PrintTo(const EscapingException& c, std::ostream* out) { *out << c.name; }

class GuardedReports : public GuiTest, public ::testing::WithParamInterface<EscapingException> {};

INSTANTIATE_TEST_SUITE_P(
    Exceptions, GuardedReports,
    ::testing::Values(
        EscapingException{"StandardError", [] { throw std::runtime_error("disk full"); },
                          QStringLiteral("disk full")},
        EscapingException{"EngineError",
                          [] {
                            // Records ORDERS as context for the code, so the reported text is the
                            // engine's text followed by ": ORDERS".
                            nex::Fail(nex::kUnknownDatabase, "ORDERS");
                            throw EDBEngineError(nex::kUnknownDatabase);
                          },
                          QString::fromStdString(
                              std::string(nex::ErrorText(nex::kUnknownDatabase)) + ": ORDERS")},
        EscapingException{"NonAsciiText",
                          [] {
                            // The bytes are UTF-8 for ü, and the expected text shows the message
                            // is decoded as UTF-8.
                            throw std::runtime_error(
                                "Tabelle \xC3\xBC"
                                "berpr\xC3\xBC"
                                "ft");
                          },
                          QStringLiteral(u"Tabelle überprüft")},
        EscapingException{"NotAStandardException", [] { throw 42; },
                          QString::fromLatin1(kUnknownErrorText)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(GuardedReports, EscapingExceptionBecomesErrorBoxAndGuardedReturns) {
  BoxCatcher catcher;
  bool ranToThrow = false;
  bool continued = false;
  // Reaching the line after this call proves the throw did not leave Guarded. The box was answered
  // while Guarded was still running.
  Guarded([&] {
    ranToThrow = true;
    GetParam().raise();
  });
  continued = true;
  EXPECT_TRUE(ranToThrow);
  EXPECT_TRUE(continued);
  ExpectApplicationErrorBox(catcher, GetParam().expectedText);
}

using GuardedRuns = GuiTest;

TEST_F(GuardedRuns, WithoutExceptionRunsOnceAndShowsNothing) {
  BoxCatcher catcher;
  int runs = 0;
  Guarded([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  // A box shown by mistake would have been answered inside its exec().
  EXPECT_FALSE(catcher.shown());
}

using GuardedConnect = GuiTest;

TEST_F(GuardedConnect, HandlerExceptionShowsBoxAndConnectionKeepsWorking) {
  QPushButton button;
  QObject context;
  int calls = 0;
  // The handler throws on every call. The loop below shows the exception is absorbed inside the
  // emit, so click() returns and the same connection fires again.
  Connect(&button, &QPushButton::clicked, &context, [&] {
    ++calls;
    throw std::runtime_error("cannot open table");
  });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // A fresh catcher each round, because an answerer stops polling after it has answered one box.
    BoxCatcher catcher;
    button.click();  // emits clicked(); must come back here normally
    EXPECT_EQ(calls, round);
    ExpectApplicationErrorBox(catcher, QStringLiteral("cannot open table"));
  }
}

TEST_F(GuardedConnect, ForwardsSignalArguments) {
  QSpinBox spin;
  QComboBox combo;
  QObject context;
  int gotInt = -1;
  QString gotText;
  bool gotChecked = false;
  // valueChanged carries an int, currentTextChanged a QString and clicked a bool; each handler
  // takes exactly one of these.
  Connect(&spin, &QSpinBox::valueChanged, &context, [&](int value) { gotInt = value; });
  Connect(&combo, &QComboBox::currentTextChanged, &context,
          [&](const QString& text) { gotText = text; });
  QPushButton button;
  // Made checkable so that the click toggles the button on and clicked carries true.
  button.setCheckable(true);
  Connect(&button, &QAbstractButton::clicked, &context,
          [&](bool checked) { gotChecked = checked; });

  spin.setValue(7);
  // Adding the first item to an empty combo makes it current, which emits currentTextChanged with
  // "orders".
  combo.addItem(QStringLiteral("orders"));
  button.click();
  EXPECT_EQ(gotInt, 7);
  EXPECT_EQ(gotText, QStringLiteral("orders"));
  EXPECT_TRUE(gotChecked);
}

TEST_F(GuardedConnect, HandlerMayTakeFewerArgumentsThanTheSignal) {
  // objectNameChanged also carries a private tag argument no handler can take.
  QObject sender;
  QObject context;
  QString gotName;
  int bare = 0;
  Connect(&sender, &QObject::objectNameChanged, &context,
          [&](const QString& name) { gotName = name; });
  // The same signal again, with a handler that takes no arguments; one setObjectName must fire
  // both connections once each.
  Connect(&sender, &QObject::objectNameChanged, &context, [&] { ++bare; });
  sender.setObjectName(QStringLiteral("Table1"));
  EXPECT_EQ(gotName, QStringLiteral("Table1"));
  EXPECT_EQ(bare, 1);
}

TEST_F(GuardedConnect, EndsWithTheContext) {
  QPushButton button;
  int calls = 0;
  {
    QObject context;
    Connect(&button, &QPushButton::clicked, &context, [&] { ++calls; });
    button.click();
  }
  // The context was destroyed at the closing brace, which must have ended the connection, so calls
  // stays at 1.
  button.click();
  EXPECT_EQ(calls, 1);
}

using FatalErrorBoxDeathTest = GuiTest;

TEST_F(FatalErrorBoxDeathTest, ShowsBoxThenExitsWithStatusOne) {
  // The child process re-runs this program, so it has its own QApplication.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child process the box is answered from its own modal loop and its properties are
  // written to stderr, because the parent can check only the exit status and that output.
  EXPECT_EXIT(
      {
        ModalAnswerer<QMessageBox> answerer([](QMessageBox& box) {
          const ShownBox shown = Describe(box);
          std::fprintf(stderr, "title=[%s] text=[%s] critical=%d ok-only=%d\n",
                       shown.title.toUtf8().constData(), shown.text.toUtf8().constData(),
                       shown.icon == QMessageBox::Critical,
                       shown.buttons == QMessageBox::StandardButtons(QMessageBox::Ok));
          // Clicking OK lets FatalErrorBox go on to exit. The expected title is the fixed
          // "Application Error", not the application name that ShowErrorBox uses.
          box.button(QMessageBox::Ok)->click();
        });
        FatalErrorBox(QStringLiteral("engine cannot start"));
      },
      ::testing::ExitedWithCode(1),
      "title=\\[Application Error\\] text=\\[engine cannot start\\] critical=1 ok-only=1");
}

}  // namespace
}  // namespace vcl
