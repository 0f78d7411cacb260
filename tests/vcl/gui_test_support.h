// Helpers for tests that open windows: answering modal dialogs while they
// run, and checking that a test leaves no window open.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <ostream>
#include <utility>

// Readable QStrings in failure messages (found by argument-dependent lookup).
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace vcl::test {

// Answers the next modal widget. Polls QApplication::activeModalWidget()
// through re-armed QTimer::singleShot calls (so only while an event loop
// runs, such as the dialog's own exec()); once a modal widget is up, calls
// `answer` with it if it is a W, else records its class and closes it so
// the test cannot hang. With `Others::kLeave`, a modal widget that is not a
// W is left to another answerer and the polling goes on. Destroying the
// answerer stops the polling.
enum class Others { kClose, kLeave };

template <class W>
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<void(W&)> answer, Others others = Others::kClose)
      : answer_(std::move(answer)), others_(others) {
    Schedule(0);
  }
  ModalAnswerer(const ModalAnswerer&) = delete;
  ModalAnswerer& operator=(const ModalAnswerer&) = delete;

  bool answered() const { return answered_; }
  // Class of a modal widget that was not a W; empty if none came.
  QString unexpected() const { return unexpected_; }

 private:
  static constexpr int kPollIntervalMs = 10;

  void Schedule(int delayMs) {
    QTimer::singleShot(delayMs, &context_, [this] { Poll(); });
  }

  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
      Schedule(kPollIntervalMs);
    } else if (W* wanted = qobject_cast<W*>(modal)) {
      answered_ = true;
      answer_(*wanted);
    } else if (others_ == Others::kLeave) {
      Schedule(kPollIntervalMs);
    } else {
      unexpected_ = QString::fromLatin1(modal->metaObject()->className());
      modal->close();
    }
  }

  std::function<void(W&)> answer_;
  Others others_;
  bool answered_ = false;
  QString unexpected_;
  QObject context_;  // pending polls die with it
};

// What a message box showed, taken while it was up.
struct ShownBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

inline ShownBox Describe(const QMessageBox& box) {
  return {box.windowTitle(), box.text(), box.icon(), box.standardButtons()};
}

// Base for every test of this program: fails a test that leaves a visible
// top-level window behind (and closes it, so later tests start clean).
class GuiTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseLeftOpenWindows(); }

 public:
  // Fails the running test for every visible top-level window, and closes it.
  static void CloseLeftOpenWindows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->isVisible()) continue;
      ADD_FAILURE() << "window left open: " << widget->metaObject()->className() << " \""
                    << widget->objectName().toStdString() << "\"";
      widget->close();
    }
  }
};

}  // namespace vcl::test
