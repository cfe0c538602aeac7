/*
 * Finds the bar from the frame width alone: cells of 24 or 48 pixels, set in from the left and top
 * by four thirds of a cell. Cells 2 to 45 become a 44-bit number, most significant bit first.
 */
#include "kova_test/time_bar.hpp"

namespace kova_test {

namespace {

std::uint64_t cell_unit(std::uint32_t width) { return width < 2560 ? 24 : 48; }

}  // namespace

std::uint32_t time_bar_rows(std::uint32_t width) {
  // A width of 1920 gives 32 + 24 = 56 rows, 2560 gives 64 + 48 = 112.
  const std::uint64_t u = cell_unit(width);
  return static_cast<std::uint32_t>(u * 4 / 3 + u);
}

std::optional<std::uint64_t> read_time_bar(std::span<const std::uint8_t> frame, std::uint32_t width,
                                           std::uint32_t height) {
  const std::uint64_t u = cell_unit(width);
  const std::uint64_t v = u * 4 / 3;
  // With 24-pixel cells the bar needs a width of at least 32 + 24 × 46 = 1136.
  if (v + u * 46 > width || v + u > height || frame.size() < std::uint64_t{width} * height * 4) return std::nullopt;
  const std::uint64_t stride = std::uint64_t{width} * 4;
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i < 46; ++i) {
    const std::uint64_t x0 = v + u * i + u / 4;
    const std::uint64_t y0 = v + u / 4;
    std::uint64_t sum = 0;
    for (std::uint64_t y = y0; y < y0 + u / 2; ++y) {
      for (std::uint64_t x = x0; x < x0 + u / 2; ++x) {
        const std::uint8_t* p = frame.data() + y * stride + x * 4;
        // BT.601 luma, scaled by 256.
        sum += 29u * p[0] + 150u * p[1] + 77u * p[2];
      }
    }
    // The weights add up to 256, so scaling the threshold by 256 and the pixel count avoids a
    // division.
    const bool white = sum >= 128u * 256u * (u / 2) * (u / 2);
    if (i == 0 && !white) return std::nullopt;
    if (i == 1 && white) return std::nullopt;
    if (i >= 2) bits = (bits << 1) | (white ? 1 : 0);
  }
  return bits;
}

}  // namespace kova_test
