#include "kova_host_macos/encode/convert.hpp"

#include <cstddef>

namespace kova_host_macos::encode {

namespace {

// BT.709 video range, scaled by 2^16.
constexpr int kYr = 11966, kYg = 40254, kYb = 4064;    // 0.2126, 0.7152, 0.0722 × 219/255
constexpr int kUr = -6596, kUg = -22189, kUb = 28784;  // -0.1146, -0.3854, 0.5 × 224/255
constexpr int kVr = 28784, kVg = -26145, kVb = -2639;  // 0.5, -0.4542, -0.0458 × 224/255

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((kYr * r + kYg * g + kYb * b + 32768) >> 16) + 16);
}

// Coefficients for one full-resolution pixel, scaled by 2^16: `range` is the
// span of luma (219 or 876) or chroma (224 or 896) codes. Each row's middle
// coefficient is derived from the others so that white gives exactly the top
// luma code and every grey exactly the middle chroma code.
struct Coeffs {
  int yr, yg, yb, ur, ug, ub, vr, vg, vb;
};

constexpr int fixed16(double v) { return static_cast<int>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

constexpr Coeffs coeffs_709(double luma_range, double chroma_range) {
  constexpr double kr = 0.2126, kb = 0.0722;
  const int yr = fixed16(kr * luma_range / 255), yb = fixed16(kb * luma_range / 255);
  const int yg = fixed16(luma_range / 255) - yr - yb;
  const int ur = fixed16(-kr / (2 * (1 - kb)) * chroma_range / 255), ub = fixed16(0.5 * chroma_range / 255);
  const int vr = ub, vb = fixed16(-kb / (2 * (1 - kr)) * chroma_range / 255);
  return {yr, yg, yb, ur, -ur - ub, ub, vr, -vr - vb, vb};
}

constexpr Coeffs k8Bit = coeffs_709(219, 224);
constexpr Coeffs k10Bit = coeffs_709(876, 896);

// One pass over the picture; `Sample` is the plane type, `base` the black
// luma code and `mid` the neutral chroma code.
template <typename Sample, typename Planes>
void bgra_to_444(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                 const Coeffs& c, int base, int mid, Planes& out) {
  out.width = width;
  out.height = height;
  const std::size_t n = std::size_t{width} * height;
  out.y.resize(n);
  out.u.resize(n);
  out.v.resize(n);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* p = bgra + std::size_t{row} * stride;
    Sample* y = out.y.data() + std::size_t{row} * width;
    Sample* u = out.u.data() + std::size_t{row} * width;
    Sample* v = out.v.data() + std::size_t{row} * width;
    for (std::uint32_t col = 0; col < width; ++col, p += 4) {
      const int b = p[0], g = p[1], r = p[2];
      y[col] = static_cast<Sample>(((c.yr * r + c.yg * g + c.yb * b + 32768) >> 16) + base);
      u[col] = static_cast<Sample>(((c.ur * r + c.ug * g + c.ub * b + 32768) >> 16) + mid);
      v[col] = static_cast<Sample>(((c.vr * r + c.vg * g + c.vb * b + 32768) >> 16) + mid);
    }
  }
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

void bgra_to_i444(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride, I444& out) {
  bgra_to_444<std::uint8_t>(bgra, width, height, stride, k8Bit, 16, 128, out);
}

void bgra_to_i444p10(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                     I444P10& out) {
  bgra_to_444<std::uint16_t>(bgra, width, height, stride, k10Bit, 64, 512, out);
}

}  // namespace kova_host_macos::encode
