#include "app/queued_input.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QWidget>
#include <QWindow>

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
// input for the window's native window as well as events posted to widgets.
class InputSwallower : public QObject {
 public:
  explicit InputSwallower(const QWidget& window) : window_(window) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~InputSwallower() override { QCoreApplication::instance()->removeEventFilter(this); }
  InputSwallower(const InputSwallower&) = delete;
  InputSwallower& operator=(const InputSwallower&) = delete;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    return IsUserInput(event->type()) && BelongsToWindow(receiver);
  }

 private:
  bool BelongsToWindow(const QObject* receiver) const {
    if (receiver == nullptr) return false;
    if (receiver->isWidgetType()) return static_cast<const QWidget*>(receiver)->window() == &window_;
    return receiver == window_.windowHandle();
  }

  const QWidget& window_;
};

}  // namespace

void DiscardQueuedInput(QWidget& window) noexcept {
  if (QCoreApplication::instance() == nullptr) return;
  try {
    InputSwallower swallower(window);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  } catch (...) {
    // Every handler runs inside vcl::Guarded, so nothing is expected here; an
    // exception that still comes must not replace the one ending the command
    // nor cross the event loop.
  }
}

}  // namespace mendwell
