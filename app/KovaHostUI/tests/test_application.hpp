// The one QApplication of the test binary, on the offscreen platform.
#pragma once

#include <QtGui/QAccessible>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>
#include <functional>
#include <string>
#include <vector>

namespace kova_host_ui {

inline QApplication& test_application() {
  static int argc = 1;
  static char name[] = "KovaHostUI-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The alerts raised for a screen reader while `run` runs: the object's
// accessible name and description, "name | description".
inline std::vector<std::string> alerts_during(const std::function<void()>& run) {
  static std::vector<std::string>* seen = nullptr;
  std::vector<std::string> out;
  seen = &out;
  QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (event->type() == QAccessible::Alert && seen && widget)
      seen->push_back((widget->accessibleName() + QStringLiteral(" | ") + widget->accessibleDescription()).toStdString());
  });
  QAccessible::setActive(true);
  run();
  QAccessible::setActive(false);
  QAccessible::installUpdateHandler(nullptr);
  seen = nullptr;
  return out;
}

}  // namespace kova_host_ui
