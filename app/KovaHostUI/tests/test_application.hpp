// The one QApplication of the test binary, on the offscreen platform.
#pragma once

#include <QtWidgets/QApplication>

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

}  // namespace kova_host_ui
