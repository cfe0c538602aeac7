/*
 * Reads the active displays through a DisplayPort, places them in pixel coordinates, describes
 * them as wire messages, and switches or restores their modes. The list from active_displays feeds
 * describe_display, which goes back to the port for modes and rotation. apply_display_mode matches
 * a wire mode against the same usable modes that describe_display lists. It does not touch the
 * mode_changes counter that restore_display_modes consumes, so counting changes is left to the
 * caller.
 */
#include "kova_host_macos/display.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kova_host_macos::display {
namespace {

constexpr std::size_t kMaxDisplays = 32;

// Half away from zero, saturated to the target type.
template <typename T>
T round_to(double v) {
  const double r = std::round(v);
  // Written as a negated comparison so that NaN also lands here and becomes the minimum, 0 for
  // unsigned types. Casting NaN or an out-of-range double to an integer would be undefined.
  if (!(r > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

kova::v1::DisplayMode wire_mode(const SystemMode& m) {
  kova::v1::DisplayMode out;
  kova::v1::Size size;
  size.set_width(m.pixel_width);
  size.set_height(m.pixel_height);
  out.set_size(std::move(size));
  out.set_refresh_hz(static_cast<float>(m.refresh_rate));
  // A mode is HiDPI when its width is smaller than its pixel width, such as 1512 backed by 3024
  // pixels.
  out.set_hidpi(m.width < m.pixel_width);
  return out;
}

bool same_mode(const kova::v1::DisplayMode& a, const kova::v1::DisplayMode& b) {
  return a.size().width() == b.size().width() && a.size().height() == b.size().height() &&
         a.refresh_hz() == b.refresh_hz() && a.hidpi() == b.hidpi();
}

// A key whose signed order is the IEEE 754 total order of the float.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the shifts yield 0x7fffffff, which flips every bit but the sign, so
  // larger magnitudes sort lower. Non-negative floats pass unchanged.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::string cg_error(int code) { return fmt::format("CGError({})", code); }

}  // namespace

std::vector<ActiveDisplay> active_displays(DisplayPort& port) {
  auto list = port.active_list(kMaxDisplays);
  if (!list) return {};
  if (list->size() > kMaxDisplays) list->resize(kMaxDisplays);

  std::vector<ActiveDisplay> out;
  out.reserve(list->size());
  double largest = 1.0;
  for (const SystemDisplay& d : *list) {
    ActiveDisplay a;
    a.display_id = d.id;
    a.origin_x = d.x;
    a.origin_y = d.y;
    a.width = d.width;
    a.height = d.height;
    a.main = d.main;
    // Without a current mode, or with zero sizes or rates, scale and refresh rate keep their
    // ActiveDisplay defaults.
    if (const auto mode = port.current_mode(d.id)) {
      if (mode->pixel_width != 0 && d.width > 0) a.scale = mode->pixel_width / d.width;
      if (mode->refresh_rate > 0) a.refresh_rate = mode->refresh_rate;
    }
    if (a.scale > largest) largest = a.scale;
    out.push_back(a);
  }
  // A second pass, because origins use the largest scale of all displays, known only once each has
  // been read. Sizes use the display's own scale. With a 1512-wide display at scale 2 and a
  // neighbour at x = 1512, the neighbour starts at pixel 3024, where the first one ends.
  for (ActiveDisplay& a : out) {
    const double s = (std::isfinite(a.scale) && a.scale > 0) ? a.scale : 1.0;
    a.pixel_x = round_to<std::int32_t>(a.origin_x * largest);
    a.pixel_y = round_to<std::int32_t>(a.origin_y * largest);
    a.pixel_width = round_to<std::uint32_t>(a.width * s);
    a.pixel_height = round_to<std::uint32_t>(a.height * s);
  }
  return out;
}

std::vector<SystemMode> display_modes(DisplayPort& port, std::uint32_t display) { return port.usable_modes(display); }

kova::v1::DisplayLayout describe_display(DisplayPort& port, std::span<const ActiveDisplay> displays,
                                         std::uint32_t generation) {
  kova::v1::DisplayLayout layout;
  layout.set_generation(generation);
  std::uint32_t position = 0;
  for (const ActiveDisplay& d : displays) {
    // The main display is counted too, so the one listed after it is "Display 2".
    ++position;
    kova::v1::DisplayInfo info;
    info.set_id(d.display_id);
    info.set_name(d.main ? std::string("Main display") : fmt::format("Display {}", position));
    kova::v1::Rect frame;
    frame.set_x(d.pixel_x);
    frame.set_y(d.pixel_y);
    frame.set_width(d.pixel_width);
    frame.set_height(d.pixel_height);
    info.set_frame(std::move(frame));
    info.set_scale(static_cast<float>(d.scale));
    info.set_refresh_hz(static_cast<float>(d.refresh_rate));
    info.set_primary(d.main);
    for (const SystemMode& m : display_modes(port, d.display_id)) {
      kova::v1::DisplayMode wm = wire_mode(m);
      // Drops only neighbouring duplicates, meaning modes that look identical once reduced to the
      // wire fields. Equal modes with another between them both stay.
      if (!info.modes().empty() && same_mode(info.modes().back(), wm)) continue;
      info.add_modes(std::move(wm));
    }
    if (const auto current = port.current_mode(d.display_id)) info.set_original_mode(wire_mode(*current));
    info.set_color_space(kova::v1::ColorSpace::COLOR_SPACE_DISPLAY_P3);
    info.set_hdr(false);
    const double degrees = std::round(port.rotation(d.display_id));
    // The upper bound keeps the cast to 64 bits in range; after it, 450 degrees becomes 90.
    const std::uint64_t whole =
        degrees > 0 ? (degrees >= 1e18 ? 0 : static_cast<std::uint64_t>(degrees)) : 0;  // NaN and negatives: 0
    info.set_rotation(static_cast<std::uint32_t>(whole % 360));
    layout.add_displays(std::move(info));
  }
  return layout;
}

std::expected<void, AgentError> apply_display_mode(DisplayPort& port, std::uint32_t display,
                                                   const kova::v1::DisplayMode& requested) {
  if (!requested.has_size()) return std::unexpected(AgentError::failed("mode without size"));
  const std::uint32_t w = requested.size().width();
  const std::uint32_t h = requested.size().height();

  std::optional<SystemMode> best;
  std::int32_t best_key = 0;
  for (const SystemMode& m : display_modes(port, display)) {
    if (m.pixel_width != w || m.pixel_height != h) continue;
    const bool hidpi = m.width < m.pixel_width;
    // The 1000 penalty makes a HiDPI mismatch outweigh ordinary refresh differences. For a 60 Hz
    // HiDPI request, a 120 Hz HiDPI mode scores 60 and beats a 60 Hz mode without HiDPI, which
    // scores 1000.
    const float score = std::fabs(static_cast<float>(m.refresh_rate) - requested.refresh_hz()) +
                        (hidpi != requested.hidpi() ? 1000.0f : 0.0f);
    // Integer keys give a NaN score a fixed place above infinity, so a numeric score still
    // replaces it. On equal keys the first mode wins.
    const std::int32_t key = total_order_key(score);
    if (!best || key < best_key) {
      best = m;
      best_key = key;
    }
  }
  if (!best) return std::unexpected(AgentError::not_found());

  if (port.begin_configuration() != 0)
    return std::unexpected(AgentError::failed("display configuration refused"));
  const int configured = port.configure_mode(display, *best);
  // Runs even if configure_mode failed, so a configuration that was begun is always completed;
  // either code being nonzero fails the call.
  const int completed = port.complete_configuration();
  if (configured != 0 || completed != 0)
    return std::unexpected(
        AgentError::failed(fmt::format("display mode change failed ({}/{})", cg_error(configured), cg_error(completed))));
  return {};
}

void restore_display_modes(DisplayPort& port, std::atomic<std::uint32_t>& mode_changes) {
  // The exchange reads and clears the counter in one step, so of two concurrent calls only one
  // sees the pending changes and restores.
  if (mode_changes.exchange(0) != 0) port.restore_permanent_configuration();
}

}  // namespace kova_host_macos::display
