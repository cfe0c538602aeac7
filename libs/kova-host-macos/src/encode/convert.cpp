#include "kova_host_macos/encode/convert.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KOVA_CONVERT_AVX2
#endif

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

#if defined(KOVA_CONVERT_AVX2)

// Two rows of 32 pixels at a time with AVX2, the same integer arithmetic as
// the rows above (bit for bit), in place of what the compiler makes of them:
// the chroma row's byte picking does not vectorise well, and the pair of
// rows is read once for both planes instead of twice. Each 32-bit lane holds
// a pixel; `madd` multiplies its 16-bit halves (B and R, or G and A) by the
// coefficients and adds them, so no product leaves 32 bits.
static_assert(kYg % 2 == 0, "the green luma coefficient is applied halved, as it exceeds 16 bits");

__attribute__((target("avx2"))) inline __m256i luma8(__m256i px) {
  const __m256i low = _mm256_set1_epi32(0x00ff00ff);
  const __m256i br = _mm256_madd_epi16(_mm256_and_si256(px, low), _mm256_set1_epi32(kYr << 16 | kYb));
  const __m256i g = _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(px, 8), low), _mm256_set1_epi32(kYg / 2));
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(br, _mm256_slli_epi32(g, 1)), _mm256_set1_epi32(32768));
  return _mm256_add_epi32(_mm256_srli_epi32(sum, 16), _mm256_set1_epi32(16));
}

// 32 values in four vectors of eight 32-bit lanes, in order, as 32 bytes.
__attribute__((target("avx2"))) inline __m256i pack_bytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The 16-bit sums B, G, R, A of the four 2×2 blocks under eight pixels of
// each row, one block per 64 bits, in order.
__attribute__((target("avx2"))) inline __m256i block_sums(__m256i row0, __m256i row1) {
  // Per 128-bit lane: B0 B1 G0 G1 R0 R1 A0 A1, then the same of pixels 2 and 3.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(row0, pairs), ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(row1, pairs), ones));
}

// One chroma plane's values of eight blocks (`lo` blocks 0-3, `hi` 4-7) for
// the coefficients `bg` (B in the low half, G in the high) and `r`, in order.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i lo, __m256i hi, __m256i coeffs) {
  // [B·cb + G·cg, R·cr] per block, the pairs added: blocks 0 1 4 5 | 2 3 6 7.
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(lo, coeffs), _mm256_madd_epi16(hi, coeffs));
  const __m256i ordered = _mm256_permute4x64_epi64(sums, 0b11011000);
  const __m256i scaled = _mm256_srai_epi32(_mm256_add_epi32(ordered, _mm256_set1_epi32(1 << 17)), 18);
  return _mm256_add_epi32(scaled, _mm256_set1_epi32(128));
}

// The first `width` rounded down to 32 pixels of rows `p0` and `p1`; returns
// the pixels done. With `kCompare` the samples are compared with what the
// planes held before they are written, and `changed` marks each column of 16
// pixels where one differs.
template <bool kCompare>
__attribute__((target("avx2"))) std::uint32_t rows_avx2(const std::uint8_t* __restrict p0,
                                                       const std::uint8_t* __restrict p1, std::uint8_t* __restrict y0,
                                                       std::uint8_t* __restrict y1, std::uint8_t* __restrict u,
                                                       std::uint8_t* __restrict v, std::uint32_t width,
                                                       std::uint8_t* __restrict changed) {
  const __m256i cu = _mm256_setr_epi16(kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0, kUb, kUg, kUr, 0);
  const __m256i cv = _mm256_setr_epi16(kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0, kVb, kVg, kVr, 0);
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* a = reinterpret_cast<const __m256i*>(p0 + std::size_t{x} * 4);
    const auto* b = reinterpret_cast<const __m256i*>(p1 + std::size_t{x} * 4);
    const __m256i a0 = _mm256_loadu_si256(a), a1 = _mm256_loadu_si256(a + 1), a2 = _mm256_loadu_si256(a + 2),
                  a3 = _mm256_loadu_si256(a + 3);
    const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1), b2 = _mm256_loadu_si256(b + 2),
                  b3 = _mm256_loadu_si256(b + 3);
    const __m256i luma0 = pack_bytes(luma8(a0), luma8(a1), luma8(a2), luma8(a3));
    const __m256i luma1 = pack_bytes(luma8(b0), luma8(b1), luma8(b2), luma8(b3));
    const __m256i s0 = block_sums(a0, b0), s1 = block_sums(a1, b1), s2 = block_sums(a2, b2), s3 = block_sums(a3, b3);
    // U in the low 16 bytes, V in the high.
    const __m256i uv = pack_bytes(chroma8(s0, s1, cu), chroma8(s2, s3, cu), chroma8(s0, s1, cv), chroma8(s2, s3, cv));
    if constexpr (kCompare) {
      // Luma bytes 0-15 and chroma bytes 0-7 of each half are the first
      // column of 16 pixels, the rest the second.
      const __m256i before_uv = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2)), 1);
      const __m256i luma_diff =
          _mm256_or_si256(_mm256_xor_si256(luma0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y0 + x))),
                          _mm256_xor_si256(luma1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y1 + x))));
      const __m256i zero = _mm256_setzero_si256();
      const auto luma_same = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(luma_diff, zero)));
      const auto chroma_same =
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_xor_si256(uv, before_uv), zero)));
      const std::uint32_t differ_luma = ~luma_same, differ_chroma = ~chroma_same;
      changed[x / 16] |= static_cast<std::uint8_t>(((differ_luma & 0xffffu) | (differ_chroma & 0x00ff00ffu)) != 0);
      changed[x / 16 + 1] |= static_cast<std::uint8_t>(((differ_luma >> 16) | (differ_chroma & 0xff00ff00u)) != 0);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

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
  bgra_to_i420_area(bgra, width, height, stride, I420Area{out.y.data(), out.u.data(), out.v.data(), width, cw});
}

void bgra_to_i420_area(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                       const I420Area& out) {
  const std::size_t cw = width / 2;
#if defined(KOVA_CONVERT_AVX2)
  const bool avx2 = has_avx2();
#endif
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* p0 = bgra + std::size_t{row} * stride;
    const std::uint8_t* p1 = p0 + stride;
    std::uint8_t* y0 = out.y + std::size_t{row} * out.y_stride;
    std::uint8_t* y1 = y0 + out.y_stride;
    std::uint8_t* u = out.u + (row / 2) * out.chroma_stride;
    std::uint8_t* v = out.v + (row / 2) * out.chroma_stride;
    std::uint32_t done = 0;
#if defined(KOVA_CONVERT_AVX2)
    if (avx2) done = rows_avx2<false>(p0, p1, y0, y1, u, v, width, nullptr);
#endif
    // The rest of the row, or all of it without AVX2.
    const std::size_t at = std::size_t{done} * 4;
    luma_row(p0 + at, y0 + done, width - done);
    luma_row(p1 + at, y1 + done, width - done);
    chroma_row(p0 + at, p1 + at, u + done / 2, v + done / 2, cw - done / 2);
  }
}

void bgra_to_i420_area_changes(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                               std::uint32_t stride, const I420Area& out, std::uint8_t* changed) {
#if defined(KOVA_CONVERT_AVX2)
  const bool avx2 = has_avx2();
#endif
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* p0 = bgra + std::size_t{row} * stride;
    const std::uint8_t* p1 = p0 + stride;
    std::uint8_t* y0 = out.y + std::size_t{row} * out.y_stride;
    std::uint8_t* y1 = y0 + out.y_stride;
    std::uint8_t* u = out.u + (row / 2) * out.chroma_stride;
    std::uint8_t* v = out.v + (row / 2) * out.chroma_stride;
    std::uint32_t x = 0;
#if defined(KOVA_CONVERT_AVX2)
    if (avx2) x = rows_avx2<true>(p0, p1, y0, y1, u, v, width, changed);
#endif
    // The rest through the plain rows, 32 pixels at a time into a scratch
    // area, then compared and written.
    for (; x < width; x += 32) {
      const std::uint32_t n = std::min<std::uint32_t>(32, width - x);
      std::uint8_t luma[2][32], cb[16], cr[16];
      luma_row(p0 + std::size_t{x} * 4, luma[0], n);
      luma_row(p1 + std::size_t{x} * 4, luma[1], n);
      chroma_row(p0 + std::size_t{x} * 4, p1 + std::size_t{x} * 4, cb, cr, n / 2);
      for (std::uint32_t i = 0; i < n; ++i) {
        changed[(x + i) / 16] |= static_cast<std::uint8_t>(y0[x + i] != luma[0][i] || y1[x + i] != luma[1][i]);
        y0[x + i] = luma[0][i];
        y1[x + i] = luma[1][i];
      }
      for (std::uint32_t i = 0; i < n / 2; ++i) {
        const std::size_t c = x / 2 + i;
        changed[(x + 2 * i) / 16] |= static_cast<std::uint8_t>(u[c] != cb[i] || v[c] != cr[i]);
        u[c] = cb[i];
        v[c] = cr[i];
      }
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
