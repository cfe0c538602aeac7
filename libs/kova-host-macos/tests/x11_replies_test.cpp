// What the X server answers the cursor port and the input poster, read
// without a display: cursor images and the keyboard mapping's free key codes.
#include <gtest/gtest.h>

#include <vector>

#include "kova_host_macos/linux/x11_cursor.hpp"
#include "kova_host_macos/linux/xtest_poster.hpp"

namespace kova_host_macos {
namespace {

TEST(X11Replies, CursorImageIsRgbaOfItsSizeOrNone) {
  // Premultiplied ARGB in the low half; the high half of a long is not a pixel.
  const std::vector<unsigned long> two = {0x80402010ul | (1ul << 32), 0xff000000ul};
  const auto image = cursor::cursor_from_xfixes(2, 1, 1, 0, two);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->hot_x, 1);
  ASSERT_EQ(image->representations.size(), 1u);
  EXPECT_EQ(image->representations[0].rgba, (std::vector<std::uint8_t>{0x40, 0x20, 0x10, 0x80, 0, 0, 0, 0xff}));

  struct Row {
    const char* name;
    unsigned width, height;
    std::size_t pixels;
  };
  const Row refused[] = {
      {"no width", 0, 4, 0},
      {"no height", 4, 0, 0},
      {"wider than a cursor", cursor::kMaxCursorSide + 1, 1, cursor::kMaxCursorSide + 1},
      {"fewer pixels than the size", 3, 3, 8},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(cursor::cursor_from_xfixes(r.width, r.height, 0, 0, std::vector<unsigned long>(r.pixels)));
  }
}

TEST(X11Replies, SpareKeyCodesAreTheCodesWithoutSymbols) {
  // Codes 8 to 12, two symbols each: 8 and 11 empty, 10 with only its second.
  const std::vector<unsigned long> map = {0, 0, 0x61, 0x41, 0, 0x42, 0, 0, 0x63, 0};
  // The lowest code is never taken, even when it is empty.
  EXPECT_EQ(inject::spare_key_codes(8, 12, 2, map), (std::vector<std::uint8_t>{11}));

  struct Row {
    const char* name;
    int min_code, max_code, per;
    std::size_t syms;
  };
  const Row none[] = {
      {"mapping shorter than its codes", 8, 255, 2, 10},
      {"no symbols per code", 8, 12, 0, 10},
      {"negative symbols per code", 8, 12, -1, 10},
      {"codes past 255", 8, 300, 1, 300},
      {"lowest above highest", 12, 8, 2, 10},
  };
  for (const Row& r : none) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(inject::spare_key_codes(r.min_code, r.max_code, r.per, std::vector<unsigned long>(r.syms)).empty());
  }
}

}  // namespace
}  // namespace kova_host_macos
