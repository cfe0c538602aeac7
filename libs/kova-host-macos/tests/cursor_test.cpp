// Drawing the cursor image: the representation of
// the wanted size, the bilinear scaler in its place, and un-premultiplying.
#include <gtest/gtest.h>

#include "kova_host_macos/cursor.hpp"

namespace kova_host_macos::cursor {
namespace {

Representation solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  Representation r{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) r.rgba.insert(r.rgba.end(), rgba.begin(), rgba.end());
  return r;
}

TEST(CursorDraw, TakesTheRepresentationOfTheWantedSize) {
  CursorImage image{16, 16, 1, 1, {solid(16, 16, {1, 2, 3, 4}), solid(32, 32, {9, 9, 9, 9})}};
  auto drawn = draw_cursor(image, 32, 32);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, image.representations[1].rgba);
}

TEST(CursorDraw, ScalesTheLargestRepresentationBilinearly) {
  // Left half opaque red, right half transparent, 2×1 pixels, drawn at 4×2.
  Representation two{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}};
  CursorImage image{2, 1, 0, 0, {solid(1, 1, {7, 7, 7, 7}), two}};
  auto drawn = draw_cursor(image, 4, 2);
  ASSERT_TRUE(drawn);
  ASSERT_EQ(drawn->size(), 4u * 2 * 4);
  // Columns sample at 0, 0.25, 0.75, 1 of the source span (clamped edges).
  const std::uint8_t row[] = {255, 0, 0, 255, 191, 0, 0, 191, 64, 0, 0, 64, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(row), std::end(row), drawn->begin()));
  EXPECT_TRUE(std::equal(std::begin(row), std::end(row), drawn->begin() + 16));
  // A solid image stays solid at any size.
  CursorImage flat{16, 16, 0, 0, {solid(16, 16, {10, 20, 30, 255})}};
  auto big = draw_cursor(flat, 32, 32);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, solid(32, 32, {10, 20, 30, 255}).rgba);
}

TEST(CursorDraw, NothingToDraw) {
  EXPECT_FALSE(draw_cursor(CursorImage{16, 16, 0, 0, {}}, 32, 32));
  EXPECT_FALSE(draw_cursor(CursorImage{16, 16, 0, 0, {Representation{4, 4, {1, 2, 3}}}}, 32, 32));
  EXPECT_FALSE(draw_cursor(CursorImage{16, 16, 0, 0, {solid(4, 4, {0, 0, 0, 0})}}, 0, 32));
}

TEST(CursorDraw, UnpremultiplyTable) {
  struct Case {
    std::array<std::uint8_t, 4> in, out;
  } cases[] = {
      {{64, 32, 0, 128}, {128, 64, 0, 128}},     // (64 + c × 255) / 128
      {{1, 0, 1, 1}, {255, 0, 255, 1}},
      {{254, 253, 0, 254}, {255, 254, 0, 254}},  // rounded, capped at 255
      {{200, 5, 5, 10}, {255, 128, 128, 10}},    // a colour above alpha is capped
      {{9, 9, 9, 0}, {9, 9, 9, 0}},              // alpha 0 stays
      {{9, 9, 9, 255}, {9, 9, 9, 255}},          // alpha 255 stays
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> px = c.in;
    unpremultiply(px);
    EXPECT_EQ(px, c.out) << int(c.in[0]) << " " << int(c.in[3]);
  }
}

}  // namespace
}  // namespace kova_host_macos::cursor
