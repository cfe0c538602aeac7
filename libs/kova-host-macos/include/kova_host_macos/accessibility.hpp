// The focused user-interface element as the Accessibility API describes it:
// what the text-focus report classifies (role, subrole, whether its value is
// settable) and measures (position and size, the bounds of the selection).
//
// The port answers with the attributes already read (AX calls bounded by the
// 0.1 s messaging timeout; a failed or timed-out call is a missing value).
// Linux stand-in: no focused element (src/linux/accessibility_linux.cpp);
// tests script elements (kova_test::FakeAccessibility).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kova_host_macos::accessibility {

// A rectangle in global points.
struct GlobalRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const GlobalRect&) const = default;
};

struct FocusedElement {
  std::string role;     // AXRole; empty when not a string
  std::string subrole;  // AXSubrole; empty when not a string
  bool value_settable = false;  // AXValue settable (false when the call fails)
  // AXPosition and AXSize: the frame, present only when both are.
  std::optional<GlobalRect> frame;
  // AXBoundsForRange of AXSelectedTextRange, when both calls succeed.
  std::optional<GlobalRect> caret;

  bool operator==(const FocusedElement&) const = default;
};

class AccessibilityPort {
 public:
  virtual ~AccessibilityPort() = default;

  // The system-wide focused element; none when there is none (or it is not
  // an element). Blocking, bounded by the messaging timeout.
  [[nodiscard]] virtual std::optional<FocusedElement> focused_element() = 0;
};

// The port of this build.
[[nodiscard]] std::shared_ptr<AccessibilityPort> make_accessibility_port();

}  // namespace kova_host_macos::accessibility
