/*
 * Remembers whether the mouse or key event being handled under a root widget was injected, so that
 * a click handler can ask. The verdict is taken before the receiver sees the event.
 */
#include "kova_host_ui/input_origin.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QWidget>

#include "kova_host_ui/approval_panel.hpp"

namespace kova_host_ui {

InputOrigin::InputOrigin(QWidget* root) : QObject(root) { watch(root); }

void InputOrigin::watch(QWidget* widget) {
  widget->installEventFilter(this);
  for (auto* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
}

bool InputOrigin::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      // A widget added later is watched with all its children; where the filter is already
      // installed, Qt does not run it twice.
      if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(w);
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
      injected_ = InjectedInput::is_injected(*event);
      // The event is handled before the loop turns again; what comes
      // without input afterwards is nobody's click.
      if (injected_) QMetaObject::invokeMethod(this, [this] { injected_ = false; }, Qt::QueuedConnection);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kova_host_ui
