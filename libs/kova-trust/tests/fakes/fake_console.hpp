// A console provider that reports whatever the test sets.
#pragma once

#include <mutex>
#include <optional>

#include "kova_trust/approvals/console.hpp"

namespace kova_trust::testing {

// The mutex lets a test change the user while other threads ask for it.
class FakeConsole final : public ConsoleProvider {
 public:
  explicit FakeConsole(std::optional<ConsoleUser> user = std::nullopt) : user_(user) {}

  std::optional<ConsoleUser> current() const override {
    std::lock_guard lock(mu_);
    // Counted under the same lock as the read, so concurrent calls lose no increments; the counter
    // is mutable because this method is const.
    ++reads;
    return user_;
  }
  void set(std::optional<ConsoleUser> user) {
    std::lock_guard lock(mu_);
    user_ = user;
  }

  mutable int reads = 0;

 private:
  mutable std::mutex mu_;
  std::optional<ConsoleUser> user_;
};

}  // namespace kova_trust::testing
