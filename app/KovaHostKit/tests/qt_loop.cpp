/*
 * Owns the Qt application object for the test run and turns its event loop on behalf of the tests.
 * A GoogleTest environment, registered during static initialization, creates the application
 * before the first test and destroys it after the last. No test enters exec(), so both pumping
 * functions deliver deferred deletes explicitly after processing events.
 */
#include "qt_loop.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#ifdef KOVA_QT_WIDGETS
#include <QApplication>
#endif

namespace kova_host_kit::testing {

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static because Qt keeps a reference to argc and to the argv array for as long as the
    // application object lives.
    static int argc = 1;
    static char name[] = "KovaHostKit-tests";
    static char* argv[] = {name, nullptr};
#ifdef KOVA_QT_WIDGETS
    // Tests draw nothing on screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc, argv);
#else
    app_ = std::make_unique<QCoreApplication>(argc, argv);
#endif
  }
  void TearDown() override {
    // Objects waiting on deleteLater() go while the application still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app_.reset();
  }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the awaited condition did not come true within " << limit.count() << " ms";
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace kova_host_kit::testing
