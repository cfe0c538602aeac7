/*
 * Tells input injected for a viewer from other input. is_injected judges one event: by the tag
 * that a source set from outside reads from it, else by the name of its device. A filter on the
 * application keeps that verdict for the last input event, which current_is_injected returns;
 * until watch_current_input has run with an application in place, the answer is no.
 */
#include "kova_host_ui/injected_input.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtGui/QInputDevice>
#include <QtGui/QInputEvent>

namespace kova_host_ui {

namespace {

InjectedInput::SourceUserData& input_user_data_source() {
  static InjectedInput::SourceUserData source;
  return source;
}

// Only these can be posted for a viewer.
bool injectable_type(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Wheel:
      return true;
    default:
      return false;
  }
}

// Remembers whether the last input event the application delivered was
// injected. Sees every event before its receiver and never consumes one.
class CurrentInputWatch final : public QObject {
 public:
  bool injected = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Timers, paints and other events leave the last verdict standing.
    if (injectable_type(event->type())) injected = InjectedInput::is_injected(*event);
    return QObject::eventFilter(watched, event);
  }
};

CurrentInputWatch* current_input_watch = nullptr;

}  // namespace

void InjectedInput::set_source_user_data(SourceUserData source) { input_user_data_source() = std::move(source); }

bool InjectedInput::from_xtest_device(const QInputEvent& event) {
  const QInputDevice* device = event.device();
  return device != nullptr && device->name().contains(QLatin1String("XTEST"), Qt::CaseInsensitive);
}

bool InjectedInput::is_injected(const QEvent& event) {
  // The type is checked first because the cast below is valid for input events only.
  if (!injectable_type(event.type())) return false;
  const auto& input = static_cast<const QInputEvent&>(event);
  // No source, no value or a foreign tag is not the end: the device name still decides.
  if (const auto& source = input_user_data_source()) {
    if (const auto value = source(input); value && is_tag(*value)) return true;
  }
  return from_xtest_device(input);
}

bool InjectedInput::current_is_injected() { return current_input_watch != nullptr && current_input_watch->injected; }

void InjectedInput::watch_current_input() {
  if (current_input_watch != nullptr || QCoreApplication::instance() == nullptr) return;
  // Lives as long as the application; its filter goes with it.
  current_input_watch = new CurrentInputWatch;
  current_input_watch->setParent(QCoreApplication::instance());
  // Cleared when the application deletes the watch, so that a later application can install a new
  // one.
  QObject::connect(current_input_watch, &QObject::destroyed, [] { current_input_watch = nullptr; });
  QCoreApplication::instance()->installEventFilter(current_input_watch);
}

}  // namespace kova_host_ui
