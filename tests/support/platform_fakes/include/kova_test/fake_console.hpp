// A console whose session list the test sets; notify() plays a console change
// (the callback runs on the caller's thread, as on the watch thread).
#pragma once

#include <mutex>
#include <vector>

#include "kova_host_macos/platform.hpp"

namespace kova_test {

class FakeConsole final : public kova_host_macos::SystemConsole {
 public:
  explicit FakeConsole(std::vector<kova_host_macos::ConsoleSession> sessions = {}) : sessions_(std::move(sessions)) {}

  void set_sessions(std::vector<kova_host_macos::ConsoleSession> sessions) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
  }
  // What the next watch_console reports (true: watching).
  void set_watch_result(bool watching) {
    std::lock_guard lock(mu_);
    watch_result_ = watching;
  }
  // A console change: calls the watch callback when a watch runs.
  void notify() {
    kova_host_macos::ConsoleCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb();
  }
  int watch_calls() const {
    std::lock_guard lock(mu_);
    return watch_calls_;
  }

  // SystemConsole
  std::vector<kova_host_macos::ConsoleSession> read_console_sessions() const override {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  std::optional<kova_host_macos::ConsoleUser> current_console_user() const override {
    std::lock_guard lock(mu_);
    return kova_host_macos::console::select_console_user(sessions_);
  }
  bool watch_console(kova_host_macos::ConsoleCallback callback) override {
    std::lock_guard lock(mu_);
    ++watch_calls_;
    if (watch_result_) callback_ = std::move(callback);
    return watch_result_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<kova_host_macos::ConsoleSession> sessions_;
  kova_host_macos::ConsoleCallback callback_;
  bool watch_result_ = true;
  int watch_calls_ = 0;
};

}  // namespace kova_test
