// Shared by the account tests: one Qt core application for the process.
#pragma once

#include <QtCore/QCoreApplication>

namespace kova_host_kit::account::testing {

inline QCoreApplication& test_app() {
  static int argc = 1;
  static char name[] = "account-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
  return *QCoreApplication::instance();
}

}  // namespace kova_host_kit::account::testing
