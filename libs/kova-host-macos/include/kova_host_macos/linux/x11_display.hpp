// The display port on X11: XRandR outputs that drive a CRTC are the active
// displays (the output id is the display id, the primary output the main
// display; without a primary the first one is main), points equal pixels,
// refresh comes from the mode timings. Mode changes use XRRSetCrtcConfig;
// the modes found when the port was made are the ones restored.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova_host_macos/display.hpp"

namespace kova_host_macos::display {

// Connects to the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::expected<std::unique_ptr<DisplayPort>, MacError> make_x11_display_port(
    const std::string& display_name);

// Makes protocol errors of this process's X connections fail their request
// (logged at debug) instead of ending the process. Once per process; the X11
// ports call it themselves.
void install_x_error_handler();

// One entry of the X server's RandR mode list, as its XRRModeInfo gives it.
struct RandrMode {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t dot_clock = 0;  // Hz
  std::uint32_t h_total = 0;
  std::uint32_t v_total = 0;
};

// The mode `id` of the server's list (the first entry with that id), with its
// refresh rate from the timings (dot clock over h_total × v_total; 0 when a
// total is 0); none when the list lacks it.
[[nodiscard]] std::optional<SystemMode> randr_mode(std::span<const RandrMode> modes, std::uint64_t id);

// The modes an output lists by id, in its order, each found in the server's
// list; ids the list lacks are left out.
[[nodiscard]] std::vector<SystemMode> randr_output_modes(std::span<const RandrMode> modes,
                                                         std::span<const std::uint64_t> output_modes);

}  // namespace kova_host_macos::display
