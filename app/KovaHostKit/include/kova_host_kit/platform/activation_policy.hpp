// Whether the application shows itself as a regular application (its own
// windows in the task switcher and a menu bar) or as an accessory that lives
// in the menu bar only. Linux desktops have no such switch, so the Linux
// side only logs what would have changed.
#pragma once

#include <memory>
#include <string_view>

namespace kova_host_kit::platform {

enum class ActivationPolicy {
  regular,    // a titled window is open: the app is shown as an application
  accessory,  // only the menu-bar icon
};

std::string_view policy_name(ActivationPolicy policy);

class ActivationPolicySwitch {
 public:
  virtual ~ActivationPolicySwitch() = default;
  // Changes the application's policy; returns at once.
  virtual void set_policy(ActivationPolicy policy) = 0;
  // Brings the application in front of the others (before a window of it is
  // raised or an alert is shown).
  virtual void activate() = 0;
};

// Logs each change at debug level and does nothing else.
std::unique_ptr<ActivationPolicySwitch> make_linux_activation_policy();

}  // namespace kova_host_kit::platform
