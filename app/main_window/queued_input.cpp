#include "app/main_window/queued_input.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <chrono>

namespace mendwell {
namespace {

bool IsUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
      return true;
    default:
      // Moves, hover, enter and leave start nothing and keep the widgets'
      // idea of where the pointer is right.
      return false;
  }
}

// Installed on the application for its lifetime, so it sees the window-system
// input for every native window as well as events posted to widgets.
class InputSwallower : public QObject {
 public:
  InputSwallower() { QCoreApplication::instance()->installEventFilter(this); }
  ~InputSwallower() override { QCoreApplication::instance()->removeEventFilter(this); }
  InputSwallower(const InputSwallower&) = delete;
  InputSwallower& operator=(const InputSwallower&) = delete;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    return IsUserInput(event->type()) && receiver != nullptr &&
           (receiver->isWidgetType() || receiver->isWindowType());
  }
};

}  // namespace

// Installed only while Pump delivers events.
class RunInput::Gate : public QObject {
 public:
  explicit Gate(RunInput& run) : run_(run) { QCoreApplication::instance()->installEventFilter(this); }
  ~Gate() override { QCoreApplication::instance()->removeEventFilter(this); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::Close && receiver == &run_.window_) {
      event->ignore();
      run_.RequestCancel();
      return true;
    }
    if (!IsUserInput(event->type())) return false;
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      run_.RequestCancel();
      return true;
    }
    return !ReachesCancel(receiver, event);
  }

 private:
  // The button's own input, whether addressed to it or to the native
  // window that passes it on.
  bool ReachesCancel(QObject* receiver, QEvent* event) const {
    QWidget* cancel = run_.cancel_;
    if (!cancel || !cancel->isVisible() || !cancel->isEnabled()) return false;
    if (receiver == cancel) return true;
    if (!receiver || receiver != cancel->window()->windowHandle()) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: {
        const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
        return cancel->rect().contains(cancel->mapFromGlobal(global.toPoint()));
      }
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
        return cancel->hasFocus();
      default:
        return false;
    }
  }

  RunInput& run_;
};

namespace {
RunInput* g_activeRun = nullptr;

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

RunInput::RunInput(QWidget& window, QWidget* cancel) : window_(window), cancel_(cancel), outer_(g_activeRun) {
  g_activeRun = this;
  lastPump_ = NowMs();
}

RunInput::~RunInput() { g_activeRun = outer_; }

RunInput* RunInput::Active() { return g_activeRun; }

bool RunInput::Pump() {
  if (QCoreApplication::instance() == nullptr || gate_) return cancelled_;
  const long long now = NowMs();
  if (now - lastPump_ < 15) return cancelled_;
  lastPump_ = now;
  Gate gate(*this);
  gate_ = &gate;
  try {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  } catch (...) {
    gate_ = nullptr;
    throw;
  }
  gate_ = nullptr;
  return cancelled_;
}

void DiscardQueuedInput() noexcept {
  if (QCoreApplication::instance() == nullptr) return;
  try {
    InputSwallower swallower;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  } catch (...) {
    // Every handler runs inside vcl::Guarded, so nothing is expected here; an
    // exception that still comes must not replace the one ending the command
    // nor cross the event loop.
  }
}

}  // namespace mendwell
