// The platform layer's ports of this build for MacPlatform: logind for the
// login session, XTest and XFixes on the X server, the command runner, and
// the stand-ins of Accessibility and the permissions.
#include "kova_agent/mac_platform.hpp"
#include "kova_host_macos/linux/x11_cursor.hpp"
#include "kova_host_macos/linux/xtest_poster.hpp"

namespace kova_agent {

MacPorts make_mac_ports(const std::string& display_name) {
  MacPorts ports;
  ports.session = kova_host_macos::console::make_login_session_port();
  ports.permissions = kova_host_macos::make_permission_port();
  ports.commands = kova_host_macos::make_command_port();
  ports.poster = kova_host_macos::inject::make_xtest_poster(display_name);
  ports.accessibility = kova_host_macos::accessibility::make_accessibility_port();
  ports.cursor = kova_host_macos::cursor::make_x11_cursor_port(display_name);
  return ports;
}

}  // namespace kova_agent
