// Linux stand-in of the Accessibility port: X11 has no accessibility tree
// the agent could ask (AT-SPI is a session-bus service of its own), so there
// is never a focused element and no text focus is reported.
#include "kova_host_macos/accessibility.hpp"

namespace kova_host_macos::accessibility {
namespace {

class NoAccessibility final : public AccessibilityPort {
 public:
  std::optional<FocusedElement> focused_element() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<AccessibilityPort> make_accessibility_port() { return std::make_shared<NoAccessibility>(); }

}  // namespace kova_host_macos::accessibility
