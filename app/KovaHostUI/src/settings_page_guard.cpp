#include "kova_host_ui/settings_page_guard.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QWidget>

#include "kova_host_ui/injected_input.hpp"

namespace kova_host_ui {

namespace {

class InjectedInputFilter final : public QObject {
 public:
  explicit InjectedInputFilter(QWidget* owner) : QObject(owner), owner_(owner) { watch(owner); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) {
      if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(w);
      return false;
    }
    // The same rule as the approval panel's: every kind of input the agent
    // can post (a wheel turns a list's choice as well as a click does).
    if (!InjectedInput::is_injected(*event)) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Wheel) pass_wheel_on(static_cast<const QWheelEvent&>(*event));
    return true;
  }

 private:
  // A dropped wheel would stop the page from scrolling while the pointer is
  // over the guarded controls: what holds them gets it instead, up its
  // parents until one takes it, as the window system's own wheel travels
  // past controls that take none. None of the guarded ones sees it.
  void pass_wheel_on(const QWheelEvent& wheel) {
    if (owner_->isWindow()) return;
    for (QWidget* w = owner_->parentWidget(); w != nullptr; w = w->isWindow() ? nullptr : w->parentWidget()) {
      QWheelEvent copy(w->mapFromGlobal(wheel.globalPosition()), wheel.globalPosition(), wheel.pixelDelta(),
                       wheel.angleDelta(), wheel.buttons(), wheel.modifiers(), wheel.phase(), wheel.inverted(),
                       wheel.source(), wheel.pointingDevice());
      copy.setTimestamp(wheel.timestamp());
      if (QCoreApplication::sendEvent(w, &copy) && copy.isAccepted()) return;
    }
  }

  void watch(QWidget* w) {
    w->installEventFilter(this);
    for (auto* child : w->findChildren<QWidget*>()) child->installEventFilter(this);
  }

  QWidget* owner_;
};

}  // namespace

void ignore_injected_input(QWidget* widget) {
  if (widget == nullptr) return;
  new InjectedInputFilter(widget);
}

}  // namespace kova_host_ui
