// An Accessibility port whose focused element the test sets.
#pragma once

#include <mutex>

#include "kova_host_macos/accessibility.hpp"

namespace kova_test {

// Returns the same element to each query until the test replaces it, and counts the queries. The
// element starts with no value, which stands for nothing focused.
class FakeAccessibility final : public kova_host_macos::accessibility::AccessibilityPort {
 public:
  void set_focused(std::optional<kova_host_macos::accessibility::FocusedElement> element) {
    std::lock_guard lock(mu_);
    element_ = std::move(element);
  }
  int queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

  std::optional<kova_host_macos::accessibility::FocusedElement> focused_element() override {
    std::lock_guard lock(mu_);
    // Counted even when there is no element to return.
    ++queries_;
    return element_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<kova_host_macos::accessibility::FocusedElement> element_;
  int queries_ = 0;
};

}  // namespace kova_test
