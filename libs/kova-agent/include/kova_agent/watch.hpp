// The layout watch of `MacPlatform` and the pure steps of the periodic
// reports: the last display list and its generation, the pointer positions
// injection produced, the text-focus and cursor report states, the focus
// classification, the rectangle mapping into layout pixels and the cursor
// image's pixel size and id.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "kova_host_macos/accessibility.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_host_macos/inject.hpp"

namespace kova_agent {

// A rectangle in layout pixels (the `kova.v1` Rect).
struct LayoutRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LayoutRect&) const = default;
};

// What the text-focus report says about the focused element.
struct TextFocusState {
  std::int32_t kind = 0;  // TextFieldKind: 0 none, 1 text, 2 password, 6 search, 7 terminal
  std::uint32_t display = 0;
  std::optional<LayoutRect> field;
  std::optional<LayoutRect> caret;
  bool multiline = false;
  bool secure = false;
  bool operator==(const TextFocusState&) const = default;
};

// Positions injection put the pointer at, oldest first.
inline constexpr std::size_t kRecentPointerPositions = 16;

// The layout watch: everything behind `MacPlatform`'s layout-watch lock.
struct LayoutWatch {
  std::vector<kova_host_macos::display::ActiveDisplay> displays;
  std::uint32_t generation = 1;
  std::deque<kova_host_macos::inject::PixelPoint> recent_pointer_positions;
  // Text-focus report: the last state sent and its sequence number.
  std::optional<TextFocusState> last_focus;
  std::uint32_t focus_seq = 0;
  // Cursor report: the last shape id and hidden flag (absent until the first
  // image was read) and the last reported position.
  std::optional<std::uint64_t> last_shape_id;
  std::optional<bool> last_hidden;
  std::optional<kova_host_macos::inject::PixelPoint> last_position;

  // Appends `p` when it differs from the newest entry, dropping the oldest
  // beyond 16.
  void record_pointer(kova_host_macos::inject::PixelPoint p);
  [[nodiscard]] bool recently_injected(kova_host_macos::inject::PixelPoint p) const;
};

// A global point in layout pixels: the first display whose global bounds
// hold it, else the first main display; plain rounding with neither.
[[nodiscard]] kova_host_macos::inject::PixelPoint global_point_to_layout(
    std::span<const kova_host_macos::display::ActiveDisplay> displays, double x, double y);

// A rectangle in global points in layout pixels, each corner mapped on its
// own; a side that comes out negative is 0.
[[nodiscard]] LayoutRect global_rect_to_layout(const kova_host_macos::accessibility::GlobalRect& rect,
                                               std::span<const kova_host_macos::display::ActiveDisplay> displays);

// The text-focus state of a focused element (none: the empty state).
[[nodiscard]] TextFocusState classify_focus(const std::optional<kova_host_macos::accessibility::FocusedElement>& element,
                                            std::span<const kova_host_macos::display::ActiveDisplay> displays);

// The cursor image's pixel size: twice its point size, at most 512 on the
// longer side, at least 1; none for a size that is not positive.
struct CursorPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 0;  // pixels per point
  bool operator==(const CursorPixels&) const = default;
};
[[nodiscard]] std::optional<CursorPixels> cursor_pixel_size(double width, double height);

// The shape id: the first 8 bytes, little-endian, of BLAKE3 over width,
// height, hot x and hot y (u32 little-endian each) and the RGBA bytes; 0 and
// 1 become 1.
[[nodiscard]] std::uint64_t cursor_shape_id(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                                            std::uint32_t hot_y, std::span<const std::uint8_t> rgba);

// An 8-bit RGBA PNG of the image; empty when it cannot be encoded.
[[nodiscard]] std::vector<std::uint8_t> encode_cursor_png(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba);

}  // namespace kova_agent
