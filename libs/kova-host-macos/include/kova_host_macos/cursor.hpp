// The system cursor: its current image (NSCursor currentSystemCursor) and
// the pointer location, and the drawing of the image at a chosen pixel size.
//
// An image has a size and hot spot in points and one or more pixel
// representations (premultiplied RGBA). `draw_cursor` takes the
// representation of exactly the wanted size, else scales the largest one
// with a bilinear filter of ours (in place of drawing into a bitmap context).
// Linux stand-in: XFixes (linux/x11_cursor.hpp), whose image size in pixels
// is taken as points; tests script images (kova_test::FakeCursorPort).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova_host_macos/inject/events.hpp"

namespace kova_host_macos::cursor {

// One pixel representation: premultiplied RGBA, rows top to bottom.
struct Representation {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes

  bool operator==(const Representation&) const = default;
};

struct CursorImage {
  double width = 0;  // points
  double height = 0;
  double hot_x = 0;  // points from the top left
  double hot_y = 0;
  std::vector<Representation> representations;

  bool operator==(const CursorImage&) const = default;
};

class CursorPort {
 public:
  virtual ~CursorPort() = default;

  // The cursor shown now; none when it cannot be read.
  [[nodiscard]] virtual std::optional<CursorImage> current_cursor() = 0;
  // The pointer location in global points; none when it cannot be read.
  [[nodiscard]] virtual std::optional<inject::GlobalPoint> pointer_location() = 0;
};

// `image` drawn at width × height pixels, premultiplied RGBA; none when it
// has no usable representation or a size is 0.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> draw_cursor(const CursorImage& image, std::uint32_t width,
                                                                   std::uint32_t height);

// Bilinear scaling of premultiplied RGBA (pixel centres aligned, edges
// clamped).
[[nodiscard]] std::vector<std::uint8_t> scale_bilinear(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t out_width,
                                                       std::uint32_t out_height);

// Undoes premultiplication: every pixel with alpha 1 to 254 gets each colour
// c as min((a / 2 + c × 255) / a, 255); alpha 0 and 255 stay.
void unpremultiply(std::span<std::uint8_t> rgba);

}  // namespace kova_host_macos::cursor
