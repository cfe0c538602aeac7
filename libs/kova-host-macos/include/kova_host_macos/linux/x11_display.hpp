// The display port on X11: XRandR outputs that drive a CRTC are the active
// displays (the output id is the display id, the primary output the main
// display; without a primary the first one is main), points equal pixels,
// refresh comes from the mode timings. Mode changes use XRRSetCrtcConfig;
// the modes found when the port was made are the ones restored.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "kova_host_macos/display.hpp"

namespace kova_host_macos::display {

// Connects to the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::expected<std::unique_ptr<DisplayPort>, MacError> make_x11_display_port(
    const std::string& display_name);

// Makes protocol errors of this process's X connections fail their request
// (logged at debug) instead of ending the process. Once per process; the X11
// ports call it themselves.
void install_x_error_handler();

}  // namespace kova_host_macos::display
