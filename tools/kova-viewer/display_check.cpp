// Whether a window can open before anything else starts: Qt ends the process
// with abort() when its platform cannot connect, so the viewer asks the X
// server itself first and says what is wrong with exit status 2.
#include <cstdlib>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "viewer_window.hpp"

namespace kova_viewer {

std::string window_display_problem() {
  const auto set = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  const std::string_view display = set("DISPLAY");
  const std::string_view wayland = set("WAYLAND_DISPLAY");
  const std::string_view platform = set("QT_QPA_PLATFORM");
  // A platform of the caller's choice other than X (offscreen, wayland) is
  // Qt's to open; so is Wayland when there is no X display.
  if (!platform.empty() && !platform.starts_with("xcb")) return {};
  if (display.empty() && !wayland.empty() && platform.empty()) return {};
  if (display.empty()) return "--window needs a display (DISPLAY is not set)";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error == 0) return {};
  std::string why = "--window cannot open the display DISPLAY=" + std::string(display);
  if (error == XCB_CONN_CLOSED_PARSE_ERR) return why + " (not a display name)";
  return why + " (no X server lets this viewer in there)";
}

}  // namespace kova_viewer
