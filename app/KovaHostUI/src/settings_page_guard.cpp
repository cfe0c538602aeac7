#include "kova_host_ui/settings_page_guard.hpp"

#include <QtCore/QEvent>
#include <QtGui/QInputDevice>
#include <QtGui/QInputEvent>
#include <QtWidgets/QWidget>

namespace kova_host_ui {

bool is_injected(const QInputEvent& event) {
  const QInputDevice* device = event.device();
  return device != nullptr && device->name().contains(QLatin1String("XTEST"), Qt::CaseInsensitive);
}

namespace {

class InjectedInputFilter final : public QObject {
 public:
  explicit InjectedInputFilter(QWidget* owner) : QObject(owner) { watch(owner); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
        if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(w);
        return false;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        return is_injected(*static_cast<QInputEvent*>(event));
      default:
        return QObject::eventFilter(watched, event);
    }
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
