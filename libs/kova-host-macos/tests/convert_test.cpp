#include "kova_host_macos/encode/convert.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace kova_host_macos::encode;
using Bytes = std::vector<std::uint8_t>;

// Seeded noise with the corners of the colour cube in the first row, so the
// extremes (black, white, the primaries) are checked too; `stride` leaves
// padding after each row.
Bytes test_bgra(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  Bytes px(std::size_t{stride} * h, 0xEE);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[std::size_t{y} * stride + std::size_t{x} * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
      p[3] = 255;
    }
  for (std::uint32_t corner = 0; corner < 8 && corner < w; ++corner) {
    std::uint8_t* p = &px[std::size_t{corner} * 4];
    p[0] = corner & 1 ? 255 : 0;
    p[1] = corner & 2 ? 255 : 0;
    p[2] = corner & 4 ? 255 : 0;
  }
  return px;
}

// libswscale's BT.709 video-range conversion of the same picture; each
// output plane is `w` × `h` samples of `bytes_per_sample`.
std::vector<Bytes> swscale_reference(const Bytes& px, std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                                     AVPixelFormat format, int chroma_shift, int bytes_per_sample) {
  SwsContext* sws = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_BGRA, static_cast<int>(w),
                                   static_cast<int>(h), format, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP,
                                   nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  if (!sws) return {};
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, coeffs, 0, coeffs, 0, 0, 1 << 16, 1 << 16);
  const std::uint32_t cw = w >> chroma_shift, ch = h >> chroma_shift;
  std::vector<Bytes> planes{Bytes(std::size_t{w} * h * bytes_per_sample), Bytes(std::size_t{cw} * ch * bytes_per_sample),
                            Bytes(std::size_t{cw} * ch * bytes_per_sample)};
  const std::uint8_t* src[] = {px.data()};
  const int src_stride[] = {static_cast<int>(stride)};
  std::uint8_t* dst[] = {planes[0].data(), planes[1].data(), planes[2].data()};
  const int dst_stride[] = {static_cast<int>(w) * bytes_per_sample, static_cast<int>(cw) * bytes_per_sample,
                            static_cast<int>(cw) * bytes_per_sample};
  sws_scale(sws, src, src_stride, 0, static_cast<int>(h), dst, dst_stride);
  sws_freeContext(sws);
  return planes;
}

template <typename Sample>
int max_difference(const std::vector<Sample>& ours, const Bytes& ref) {
  EXPECT_EQ(ours.size() * sizeof(Sample), ref.size());
  int worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    Sample r;
    std::memcpy(&r, ref.data() + i * sizeof(Sample), sizeof(Sample));
    worst = std::max(worst, std::abs(int(ours[i]) - int(r)));
  }
  return worst;
}

TEST(BgraToYuv, FullChromaMatchesSwscale) {
  // An odd size and padded rows: 4:4:4 takes any size.
  const std::uint32_t w = 67, h = 33, stride = w * 4 + 12;
  const Bytes px = test_bgra(w, h, stride);

  I444 ours8;
  bgra_to_i444(px.data(), w, h, stride, ours8);
  const auto ref8 = swscale_reference(px, w, h, stride, AV_PIX_FMT_YUV444P, 0, 1);
  ASSERT_EQ(ref8.size(), 3u);
  EXPECT_LE(max_difference(ours8.y, ref8[0]), 1);
  EXPECT_LE(max_difference(ours8.u, ref8[1]), 1);
  EXPECT_LE(max_difference(ours8.v, ref8[2]), 1);

  I444P10 ours10;
  bgra_to_i444p10(px.data(), w, h, stride, ours10);
  const auto ref10 = swscale_reference(px, w, h, stride, AV_PIX_FMT_YUV444P10LE, 0, 2);
  ASSERT_EQ(ref10.size(), 3u);
  EXPECT_LE(max_difference(ours10.y, ref10[0]), 2);
  EXPECT_LE(max_difference(ours10.u, ref10[1]), 2);
  EXPECT_LE(max_difference(ours10.v, ref10[2]), 2);

  // Black, white and grey land exactly on the range ends and the middle.
  EXPECT_EQ((std::vector<int>{ours8.y[0], ours8.u[0], ours8.v[0], ours8.y[7], ours8.u[7], ours8.v[7]}),
            (std::vector<int>{16, 128, 128, 235, 128, 128}));
  EXPECT_EQ((std::vector<int>{ours10.y[0], ours10.u[0], ours10.v[0], ours10.y[7], ours10.u[7], ours10.v[7]}),
            (std::vector<int>{64, 512, 512, 940, 512, 512}));
}

TEST(BgraToYuv, SubsampledMatchesSwscale) {
  // Whole vector widths, and a width with a tail past them in padded rows.
  struct Size {
    std::uint32_t w, h, stride;
  };
  for (const Size size : {Size{64, 32, 64 * 4}, Size{70, 34, 70 * 4 + 12}}) {
    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " stride " << size.stride);
    const std::uint32_t w = size.w, h = size.h, stride = size.stride;
    const Bytes px = test_bgra(w, h, stride);
    I420 ours;
    bgra_to_i420(px.data(), w, h, stride, ours);
    const auto ref = swscale_reference(px, w, h, stride, AV_PIX_FMT_YUV420P, 1, 1);
    ASSERT_EQ(ref.size(), 3u);
    EXPECT_LE(max_difference(ours.y, ref[0]), 1);
    // Ours averages each 2×2 block; take the block means of the full-chroma
    // reference as the yardstick.
    const auto full = swscale_reference(px, w, h, stride, AV_PIX_FMT_YUV444P, 0, 1);
    for (int plane = 1; plane < 3; ++plane) {
      const auto& mine = plane == 1 ? ours.u : ours.v;
      int worst = 0;
      for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
          const auto at = [&](std::uint32_t yy, std::uint32_t xx) { return int(full[plane][yy * w + xx]); };
          const int mean =
              (at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) + at(2 * y + 1, 2 * x + 1) + 2) / 4;
          worst = std::max(worst, std::abs(mean - int(mine[y * (w / 2) + x])));
        }
      EXPECT_LE(worst, 1) << "plane " << plane;
    }
    // Black and white land exactly on the range ends; the corner pixels of
    // the first row are black, blue, green, cyan, red, magenta, yellow, white.
    EXPECT_EQ(ours.y[0], 16);
    EXPECT_EQ(ours.y[7], 235);
  }
}

// The 4:2:0 conversion's arithmetic written out per 2×2 block: the fast
// rows must give these exact values, as the same picture must always encode
// the same way whatever the processor.
I420 plain_i420(const Bytes& px, std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  constexpr int kYr = 11966, kYg = 40254, kYb = 4064;
  constexpr int kUr = -6596, kUg = -22189, kUb = 28784;
  constexpr int kVr = 28784, kVg = -26145, kVb = -2639;
  I420 out;
  out.y.resize(std::size_t{w} * h);
  out.u.resize(std::size_t{w / 2} * (h / 2));
  out.v.resize(out.u.size());
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return &px[std::size_t{y} * stride + std::size_t{x} * 4]; };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = at(x, y);
      out.y[std::size_t{y} * w + x] =
          static_cast<std::uint8_t>(((kYr * p[2] + kYg * p[1] + kYb * p[0] + 32768) >> 16) + 16);
    }
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      int sum[3] = {0, 0, 0};
      for (const auto* p : {at(2 * x, 2 * y), at(2 * x + 1, 2 * y), at(2 * x, 2 * y + 1), at(2 * x + 1, 2 * y + 1)})
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
      const std::size_t i = std::size_t{y} * (w / 2) + x;
      out.u[i] = static_cast<std::uint8_t>(((kUr * sum[2] + kUg * sum[1] + kUb * sum[0] + (1 << 17)) >> 18) + 128);
      out.v[i] = static_cast<std::uint8_t>(((kVr * sum[2] + kVg * sum[1] + kVb * sum[0] + (1 << 17)) >> 18) + 128);
    }
  return out;
}

TEST(BgraToYuv, SubsampledIsExactAtEveryWidth) {
  // Narrower than one vector step, whole steps, a step and a tail, and a
  // display's width; alpha noise must not leak into the sums.
  struct Size {
    std::uint32_t w, h, stride;
  };
  for (const Size size : {Size{30, 4, 30 * 4}, Size{32, 2, 32 * 4}, Size{96, 6, 96 * 4 + 8},
                          Size{94, 4, 94 * 4 + 4}, Size{1280, 4, 1280 * 4}}) {
    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " stride " << size.stride);
    Bytes px = test_bgra(size.w, size.h, size.stride);
    std::mt19937 rng(11);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<std::uint8_t>(rng());
    I420 ours;
    bgra_to_i420(px.data(), size.w, size.h, size.stride, ours);
    const I420 plain = plain_i420(px, size.w, size.h, size.stride);
    EXPECT_EQ(ours.y, plain.y);
    EXPECT_EQ(ours.u, plain.u);
    EXPECT_EQ(ours.v, plain.v);
  }
}

// An area converted on its own, into planes with strides of their own, has
// the samples the whole picture's conversion has there: narrow, a vector
// step and a tail, at the picture's edge.
TEST(BgraToYuv, AreaMatchesTheWholePicture) {
  constexpr std::uint32_t w = 100, h = 40, stride = w * 4 + 12;
  const Bytes px = test_bgra(w, h, stride);
  I420 whole;
  bgra_to_i420(px.data(), w, h, stride, whole);
  struct Area {
    std::uint32_t x, y, w, h;
  };
  for (const Area a : {Area{0, 0, 2, 2}, Area{6, 10, 34, 20}, Area{64, 24, 36, 16}}) {
    SCOPED_TRACE(testing::Message() << a.x << "," << a.y << " " << a.w << "x" << a.h);
    const std::size_t y_stride = a.w + 3, c_stride = a.w / 2 + 5;
    Bytes y(y_stride * a.h), u(c_stride * a.h / 2), v(c_stride * a.h / 2);
    bgra_to_i420_area(px.data() + std::size_t{a.y} * stride + std::size_t{a.x} * 4, a.w, a.h, stride,
                      I420Area{y.data(), u.data(), v.data(), y_stride, c_stride});
    for (std::uint32_t r = 0; r < a.h; ++r)
      for (std::uint32_t c = 0; c < a.w; ++c)
        ASSERT_EQ(y[r * y_stride + c], whole.y[std::size_t{a.y + r} * w + a.x + c]) << r << "," << c;
    for (std::uint32_t r = 0; r < a.h / 2; ++r)
      for (std::uint32_t c = 0; c < a.w / 2; ++c) {
        const std::size_t at = std::size_t{a.y / 2 + r} * (w / 2) + a.x / 2 + c;
        ASSERT_EQ(u[r * c_stride + c], whole.u[at]) << r << "," << c;
        ASSERT_EQ(v[r * c_stride + c], whole.v[at]) << r << "," << c;
      }
  }
}

// Converting over the planes of the picture before marks exactly the columns
// of 16 pixels whose samples changed, a change of luma or of chroma alone,
// in the vector steps, across their halves and in the plain tail, and leaves
// the samples of the new picture.
TEST(BgraToYuv, AreaChangesMarkTheColumnsThatChanged) {
  constexpr std::uint32_t h = 4;
  struct Case {
    std::uint32_t w, x, y;
    bool chroma_only;
  };
  for (const Case c : {Case{100, 0, 0, false}, Case{100, 15, 3, false}, Case{100, 16, 1, true}, Case{100, 31, 2, true},
                       Case{100, 40, 0, true}, Case{100, 97, 3, false}, Case{100, 99, 0, true}, Case{30, 17, 1, true},
                       Case{30, 3, 2, false}, Case{64, 63, 3, true}}) {
    SCOPED_TRACE(testing::Message() << c.w << " wide, pixel " << c.x << "," << c.y
                                    << (c.chroma_only ? " chroma only" : ""));
    const std::uint32_t stride = c.w * 4 + 8;
    const Bytes before = test_bgra(c.w, h, stride);
    I420 planes;
    bgra_to_i420(before.data(), c.w, h, stride, planes);
    const std::size_t columns = (c.w + 15) / 16;
    const I420Area area{planes.y.data(), planes.u.data(), planes.v.data(), c.w, c.w / 2};

    // The same picture again: nothing marked, a mark already there kept.
    Bytes changed(columns, 0);
    changed[columns - 1] = 1;
    bgra_to_i420_area_changes(before.data(), c.w, h, stride, area, changed.data());
    EXPECT_EQ(std::count(changed.begin(), changed.end(), 1), 1);
    EXPECT_EQ(changed[columns - 1], 1);

    // The pixel changed: its green flipped, or its blue and red moved to
    // another colour of the same luma code whose block has other chroma.
    Bytes after;
    I420 expected;
    for (int step = 1; step < 64; ++step) {
      after = before;
      std::uint8_t* p = &after[std::size_t{c.y} * stride + std::size_t{c.x} * 4];
      if (c.chroma_only) {
        p[0] = static_cast<std::uint8_t>(p[0] + step);
        p[2] = static_cast<std::uint8_t>(p[2] - step * 4064 / 11966);
      } else {
        p[1] ^= 0x80;
      }
      bgra_to_i420(after.data(), c.w, h, stride, expected);
      if ((expected.y == planes.y) == c.chroma_only && (expected.u != planes.u || expected.v != planes.v)) break;
    }
    ASSERT_EQ(expected.y == planes.y, c.chroma_only);
    ASSERT_TRUE(expected.u != planes.u || expected.v != planes.v);

    std::fill(changed.begin(), changed.end(), 0);
    bgra_to_i420_area_changes(after.data(), c.w, h, stride, area, changed.data());
    for (std::size_t i = 0; i < columns; ++i) EXPECT_EQ(changed[i], i == c.x / 16 ? 1 : 0) << "column " << i;
    EXPECT_EQ(planes.y, expected.y);
    EXPECT_EQ(planes.u, expected.u);
    EXPECT_EQ(planes.v, expected.v);
  }
}

}  // namespace
