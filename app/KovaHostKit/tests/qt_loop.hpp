// The event loop of the app's test binaries: one QCoreApplication for the
// whole run, and helpers that pump it until something happened (bounded in
// real time, so a fault fails the test instead of hanging it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include <QCoro/QCoroTask>

#include "kova_host_kit/local_api_error.hpp"

namespace kova_host_kit {
// How test failures show a LocalAPIError.
inline void PrintTo(const LocalAPIError& e, std::ostream* os) { *os << debug_text(e); }
}  // namespace kova_host_kit

namespace kova_host_kit::testing {

// Pumps the loop until `done` holds; false when `limit` passed first.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Pumps what is ready now (posted events, ready sockets) a few times.
void pump();

template <class T>
QCoro::Task<void> store_result(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

// A task started now whose result the test reads later.
template <class T>
class Started {
 public:
  explicit Started(QCoro::Task<T> task)
      : out_(std::make_shared<std::optional<T>>()), runner_(store_result(std::move(task), out_)) {}
  bool ready() const { return out_->has_value(); }
  // Pumps until the result is there; fails the test (and returns none)
  // when it does not come.
  std::optional<T>& wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    run_until([this] { return ready(); }, limit);
    return *out_;
  }

 private:
  std::shared_ptr<std::optional<T>> out_;
  QCoro::Task<void> runner_;
};

template <class T>
std::optional<T> run_task(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Started<T> started(std::move(task));
  return std::move(started.wait(limit));
}

inline QCoro::Task<void> store_done(QCoro::Task<void> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}

// Runs a task without a result to its end; false (and a failure) when it
// does not end.
inline bool run_task(QCoro::Task<void> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = std::make_shared<bool>(false);
  auto runner = store_done(std::move(task), done);
  return run_until([&] { return *done; }, limit);
}

}  // namespace kova_host_kit::testing
