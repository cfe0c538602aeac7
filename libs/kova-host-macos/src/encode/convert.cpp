#include "kova_host_macos/encode/convert.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace kova_host_macos::encode {

namespace {

// BT.709 video range, scaled by 2^16.
constexpr int kYr = 11966, kYg = 40254, kYb = 4064;    // 0.2126, 0.7152, 0.0722 × 219/255
constexpr int kUr = -6596, kUg = -22189, kUb = 28784;  // -0.1146, -0.3854, 0.5 × 224/255
constexpr int kVr = 28784, kVg = -26145, kVb = -2639;  // 0.5, -0.4542, -0.0458 × 224/255

// Rows of the 4:2:0 conversion, written so the compiler vectorises them:
// each pixel is one 32-bit load (B, G, R, A from the low byte up), and a
// row's samples do not depend on each other. On x86-64 an AVX2 clone is
// picked at load time where the processor has it; the results are the same.
// Not under ThreadSanitizer: the clone's resolver runs while the program is
// relocated, before the sanitizer's runtime is up, and its instrumented
// entry crashes there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVA_CONVERT_NO_CLONES
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KOVA_CONVERT_NO_CLONES
#endif
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(KOVA_CONVERT_NO_CLONES)
#define KOVA_CONVERT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOVA_CONVERT_CLONES
#endif

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte `i` of a little-endian load (B = 0, G = 1, R = 2).
template <int I, typename T>
inline int byte_of(T v) {
  return static_cast<int>((v >> (8 * I)) & 0xFF);
}

KOVA_CONVERT_CLONES void luma_row(const std::uint8_t* __restrict p, std::uint8_t* __restrict y, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t px = load32(p + std::size_t{x} * 4);
    y[x] = static_cast<std::uint8_t>(
        ((kYr * byte_of<2>(px) + kYg * byte_of<1>(px) + kYb * byte_of<0>(px) + 32768) >> 16) + 16);
  }
}

// The chroma of each 2×2 block of two rows: `p0` and `p1` hold 2 × `cw` pixels.
KOVA_CONVERT_CLONES void chroma_row(const std::uint8_t* __restrict p0, const std::uint8_t* __restrict p1,
                                    std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::size_t cw) {
  for (std::size_t x = 0; x < cw; ++x) {
    // Two pixels of each row; the second one's bytes start at bit 32.
    const std::uint64_t a = load64(p0 + x * 8);
    const std::uint64_t b = load64(p1 + x * 8);
    const int bl = byte_of<0>(a) + byte_of<4>(a) + byte_of<0>(b) + byte_of<4>(b);
    const int g = byte_of<1>(a) + byte_of<5>(a) + byte_of<1>(b) + byte_of<5>(b);
    const int r = byte_of<2>(a) + byte_of<6>(a) + byte_of<2>(b) + byte_of<6>(b);
    // Sums of four: scale by 2^18 and round.
    u[x] = static_cast<std::uint8_t>(((kUr * r + kUg * g + kUb * bl + (1 << 17)) >> 18) + 128);
    v[x] = static_cast<std::uint8_t>(((kVr * r + kVg * g + kVb * bl + (1 << 17)) >> 18) + 128);
  }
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
    luma_row(p0, out.y.data() + std::size_t{row} * width, width);
    luma_row(p1, out.y.data() + std::size_t{row + 1} * width, width);
    chroma_row(p0, p1, out.u.data() + (row / 2) * cw, out.v.data() + (row / 2) * cw, cw);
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
