/*
 * Produces cursor pixels at a requested size and converts premultiplied RGBA to straight alpha in
 * place. draw_cursor returns a representation unchanged when its size matches exactly, and
 * otherwise hands the largest well-formed one to scale_bilinear. Neither of them calls
 * unpremultiply, so dividing out alpha is a separate step for the caller.
 */
#include "kova_host_macos/cursor.hpp"

#include <algorithm>
#include <cmath>

namespace kova_host_macos::cursor {

std::vector<std::uint8_t> scale_bilinear(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height) {
  std::vector<std::uint8_t> out(std::size_t(out_width) * out_height * 4, 0);
  // An empty or short source gives the zero-filled, fully transparent buffer. The check also keeps
  // height - 1 and width - 1 below from wrapping.
  if (width == 0 || height == 0 || rgba.size() < std::size_t(width) * height * 4) return out;
  const double fx = double(width) / out_width;
  const double fy = double(height) / out_height;
  for (std::uint32_t oy = 0; oy < out_height; ++oy) {
    // Maps pixel centre to pixel centre. Scaling 2 rows to 4 gives fy = 0.5, so row 1 samples at
    // 0.25 and row 0 at -0.25, clamped to 0.
    const double sy = std::clamp((oy + 0.5) * fy - 0.5, 0.0, double(height - 1));
    const auto y0 = static_cast<std::uint32_t>(sy);
    const std::uint32_t y1 = std::min(y0 + 1, height - 1);
    const double wy = sy - y0;
    for (std::uint32_t ox = 0; ox < out_width; ++ox) {
      const double sx = std::clamp((ox + 0.5) * fx - 0.5, 0.0, double(width - 1));
      const auto x0 = static_cast<std::uint32_t>(sx);
      const std::uint32_t x1 = std::min(x0 + 1, width - 1);
      const double wx = sx - x0;
      const auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
        return double(rgba[(std::size_t(y) * width + x) * 4 + c]);
      };
      for (int c = 0; c < 4; ++c) {
        const double top = at(x0, y0, c) * (1 - wx) + at(x1, y0, c) * wx;
        const double bottom = at(x0, y1, c) * (1 - wx) + at(x1, y1, c) * wx;
        const double v = top * (1 - wy) + bottom * wy;
        out[(std::size_t(oy) * out_width + ox) * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> draw_cursor(const CursorImage& image, std::uint32_t width,
                                                     std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const Representation* best = nullptr;
  for (const Representation& r : image.representations) {
    if (r.width == 0 || r.height == 0 || r.rgba.size() != std::size_t(r.width) * r.height * 4) continue;
    if (r.width == width && r.height == height) return r.rgba;
    // The strict comparison keeps the earliest of equally large representations.
    if (best == nullptr || std::uint64_t(r.width) * r.height > std::uint64_t(best->width) * best->height) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return scale_bilinear(best->rgba, best->width, best->height, width, height);
}

void unpremultiply(std::span<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 0 || a == 255) continue;
    // Adding a / 2 rounds the division: colour 64 at alpha 128 gives (64 + 16320) / 128 = 128. The
    // cap handles a colour larger than its alpha.
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>(std::min((a / 2 + rgba[i + c] * 255u) / a, 255u));
  }
}

}  // namespace kova_host_macos::cursor
