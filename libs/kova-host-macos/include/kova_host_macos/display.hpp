// The host's displays: which are active and how they are arranged, their
// description for viewers as a DisplayLayout, display-mode changes and their
// restoration.
//
// The system facility behind it is the `DisplayPort`; the algorithms here are
// the same for every port. Linux stand-in: XRandR (linux/x11_display.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kova/v1/display.kova.hpp"
#include "kova_host_macos/platform_error.hpp"

namespace kova_host_macos::display {

// One active display as `active_displays` reports it.
struct ActiveDisplay {
  // Bounds in points in the global coordinate space.
  double origin_x = 0;
  double origin_y = 0;
  double width = 0;
  double height = 0;
  // Origin in the global pixel space (origins scaled by the largest scale).
  std::int32_t pixel_x = 0;
  std::int32_t pixel_y = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  double scale = 1.0;  // pixels per point
  double refresh_rate = 60.0;
  std::uint32_t display_id = 0;
  bool main = false;

  bool operator==(const ActiveDisplay&) const = default;
};

// One mode of a display as the system reports it.
struct SystemMode {
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::uint32_t width = 0;  // points across
  double refresh_rate = 0;  // Hz; 0 when the system does not know
  std::uint64_t native = 0;  // the system's own reference to the mode

  bool operator==(const SystemMode&) const = default;
};

// One active display as the system lists it.
struct SystemDisplay {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;  // points
  bool main = false;
};

// The system's display facility. Any thread; implementations serialise.
class DisplayPort {
 public:
  virtual ~DisplayPort() = default;

  // The active displays in the system's order (at most `max` of them), or
  // none when the list cannot be read.
  [[nodiscard]] virtual std::optional<std::vector<SystemDisplay>> active_list(std::size_t max) = 0;
  // The display's current mode, none when it has none.
  [[nodiscard]] virtual std::optional<SystemMode> current_mode(std::uint32_t display) = 0;
  // Every mode usable for the desktop, in the system's order (duplicates of
  // low resolution included); empty when the system gives none.
  [[nodiscard]] virtual std::vector<SystemMode> usable_modes(std::uint32_t display) = 0;
  // Rotation in degrees.
  [[nodiscard]] virtual double rotation(std::uint32_t display) = 0;
  // A mode change: begin, configure, complete; 0 is success, anything else
  // the system's error code.
  virtual int begin_configuration() = 0;
  virtual int configure_mode(std::uint32_t display, const SystemMode& mode) = 0;
  // Completes for the login session only.
  virtual int complete_configuration() = 0;
  // Puts back the modes the displays had before any change.
  virtual void restore_permanent_configuration() = 0;
};

// The active displays with their pixel geometry. Never fails: a list that
// cannot be read is empty.
[[nodiscard]] std::vector<ActiveDisplay> active_displays(DisplayPort& port);

// The layout of `displays` for viewers; modes, the current mode and the
// rotation are read anew.
[[nodiscard]] kova::v1::DisplayLayout describe_display(DisplayPort& port, std::span<const ActiveDisplay> displays,
                                                       std::uint32_t generation);

// The display's usable modes.
[[nodiscard]] std::vector<SystemMode> display_modes(DisplayPort& port, std::uint32_t display);

// Switches the display to the mode closest to `requested` (same pixel size;
// nearest refresh, then the same hidpi flag). The change lasts for the login
// session or until restored.
[[nodiscard]] std::expected<void, AgentError> apply_display_mode(DisplayPort& port, std::uint32_t display,
                                                                 const kova::v1::DisplayMode& requested);

// The mode part of a lease end: when modes were changed since the last
// restore, puts the starting modes back; the count is cleared.
void restore_display_modes(DisplayPort& port, std::atomic<std::uint32_t>& mode_changes);

}  // namespace kova_host_macos::display
