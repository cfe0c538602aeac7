#include "kova_host_macos/encode/convert.hpp"

namespace kova_host_macos::encode {

namespace {

// BT.709 video range, scaled by 2^16.
constexpr int kYr = 11966, kYg = 40254, kYb = 4064;    // 0.2126, 0.7152, 0.0722 × 219/255
constexpr int kUr = -6596, kUg = -22189, kUb = 28784;  // -0.1146, -0.3854, 0.5 × 224/255
constexpr int kVr = 28784, kVg = -26145, kVb = -2639;  // 0.5, -0.4542, -0.0458 × 224/255

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((kYr * r + kYg * g + kYb * b + 32768) >> 16) + 16);
}

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride, I420& out) {
  out.width = width;
  out.height = height;
  const std::size_t cw = width / 2;
  const std::size_t ch = height / 2;
  out.y.resize(std::size_t{width} * height);
  out.u.resize(cw * ch);
  out.v.resize(cw * ch);
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* p0 = bgra + std::size_t{row} * stride;
    const std::uint8_t* p1 = p0 + stride;
    std::uint8_t* y0 = out.y.data() + std::size_t{row} * width;
    std::uint8_t* y1 = y0 + width;
    std::uint8_t* u = out.u.data() + (row / 2) * cw;
    std::uint8_t* v = out.v.data() + (row / 2) * cw;
    for (std::uint32_t col = 0; col < width; col += 2) {
      const std::uint8_t* a = p0 + std::size_t{col} * 4;
      const std::uint8_t* b = p1 + std::size_t{col} * 4;
      y0[col] = luma(a[2], a[1], a[0]);
      y0[col + 1] = luma(a[6], a[5], a[4]);
      y1[col] = luma(b[2], b[1], b[0]);
      y1[col + 1] = luma(b[6], b[5], b[4]);
      const int r = a[2] + a[6] + b[2] + b[6];
      const int g = a[1] + a[5] + b[1] + b[5];
      const int bl = a[0] + a[4] + b[0] + b[4];
      // Sums of four: scale by 2^18 and round.
      u[col / 2] = static_cast<std::uint8_t>(((kUr * r + kUg * g + kUb * bl + (1 << 17)) >> 18) + 128);
      v[col / 2] = static_cast<std::uint8_t>(((kVr * r + kVg * g + kVb * bl + (1 << 17)) >> 18) + 128);
    }
  }
}

}  // namespace kova_host_macos::encode
