// Modal alerts: a question or a failure shown over everything, answered by
// one of its buttons. The model decides what to ask; the platform draws it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kova_host_kit::platform {

enum class AlertStyle { informational, warning, critical };

struct AlertButton {
  std::string title;
  bool destructive = false;
  bool is_default = false;  // answers the Return key (a destructive one never does)
  friend bool operator==(const AlertButton&, const AlertButton&) = default;
};

struct Alert {
  AlertStyle style = AlertStyle::informational;
  std::string message;
  std::string informative;
  std::vector<AlertButton> buttons;  // in order; none shows one "OK"
  friend bool operator==(const Alert&, const Alert&) = default;
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows `alert` and blocks in a modal loop until a button is chosen; the
  // index of that button (0 for the lone "OK"). Closing the alert any other
  // way counts as the last button.
  virtual std::size_t run_modal(const Alert& alert) = 0;
};

// A message box of the widget toolkit; needs the GUI application.
std::unique_ptr<Alerts> make_alerts();

}  // namespace kova_host_kit::platform
