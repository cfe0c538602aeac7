// A login-session port the test scripts: the own audit session, the console
// session list, the current session and how the watch behaves; notify()
// plays a console change on the caller's thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "kova_host_macos/login_session.hpp"

namespace kova_test {

class FakeLoginSession final : public kova_host_macos::console::LoginSessionPort {
 public:
  // Armed: reports true and delivers changes until stop(); NotArmed: reports
  // false; Silent: returns without reporting.
  enum class Watch { Armed, NotArmed, Silent };

  ~FakeLoginSession() override { stop(); }

  void set_own_audit_session(std::optional<std::uint32_t> id) {
    std::lock_guard lock(mu_);
    own_ = id;
  }
  void set_sessions(std::vector<kova_host_macos::ConsoleSession> sessions) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
  }
  void set_current(kova_host_macos::console::CurrentSession current) {
    std::lock_guard lock(mu_);
    current_ = current;
  }
  void set_watch(Watch watch) {
    std::lock_guard lock(mu_);
    watch_ = watch;
  }
  // A console change: calls the watch's callback when an armed watch runs.
  void notify() {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      cb = on_change_;
    }
    if (cb) cb();
  }
  // Ends an armed watch (its thread returns).
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  int watch_calls() const {
    std::lock_guard lock(mu_);
    return watch_calls_;
  }
  int current_calls() const {
    std::lock_guard lock(mu_);
    return current_calls_;
  }

  std::optional<std::uint32_t> own_audit_session() override {
    std::lock_guard lock(mu_);
    return own_;
  }
  std::vector<kova_host_macos::ConsoleSession> read_console_sessions() override {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  kova_host_macos::console::CurrentSession current_session() override {
    std::lock_guard lock(mu_);
    ++current_calls_;
    return current_;
  }
  void watch_console_user(std::function<void()> on_change, std::function<void(bool)> report) override {
    std::unique_lock lock(mu_);
    ++watch_calls_;
    switch (watch_) {
      case Watch::NotArmed:
        lock.unlock();
        report(false);
        return;
      case Watch::Silent: return;
      case Watch::Armed: break;
    }
    on_change_ = std::move(on_change);
    lock.unlock();
    report(true);
    lock.lock();
    cv_.wait(lock, [&] { return stopped_; });
    on_change_ = nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::uint32_t> own_;
  std::vector<kova_host_macos::ConsoleSession> sessions_;
  kova_host_macos::console::CurrentSession current_;
  Watch watch_ = Watch::Armed;
  std::function<void()> on_change_;
  bool stopped_ = false;
  int watch_calls_ = 0;
  int current_calls_ = 0;
};

}  // namespace kova_test
