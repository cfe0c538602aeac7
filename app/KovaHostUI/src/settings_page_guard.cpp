#include "kova_host_ui/settings_page_guard.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QWidget>

#include "kova_host_ui/injected_input.hpp"

namespace kova_host_ui {

namespace {

class InjectedInputFilter final : public QObject {
 public:
  explicit InjectedInputFilter(QWidget* owner) : QObject(owner) { watch(owner); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded) {
      if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(w);
      return false;
    }
    // The same rule as the approval panel's: every kind of input the agent
    // can post (a wheel turns a list's choice as well as a click does).
    return InjectedInput::is_injected(*event) || QObject::eventFilter(watched, event);
  }

 private:
  void watch(QWidget* w) {
    w->installEventFilter(this);
    for (auto* child : w->findChildren<QWidget*>()) child->installEventFilter(this);
  }
};

}  // namespace

void ignore_injected_input(QWidget* widget) {
  if (widget == nullptr) return;
  new InjectedInputFilter(widget);
}

}  // namespace kova_host_ui
