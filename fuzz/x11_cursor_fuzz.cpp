// Cursor images as the X server hands them over (XFixes): a size, a hot spot
// and one long per pixel, each of any value, then drawn at another size as
// the agent draws the cursor it sends. Bytes 0-7: width, height, hot spot x
// and y (16 bits each, big-endian); bytes 8-9: the drawn size; the rest: the
// pixels, four bytes each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kova_host_macos/cursor.hpp"
#include "kova_host_macos/linux/x11_cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cursor = kova_host_macos::cursor;
  if (size < 10) return 0;
  const auto u16 = [&](std::size_t at) { return unsigned(data[at]) << 8 | data[at + 1]; };
  const unsigned width = u16(0), height = u16(2);
  std::vector<unsigned long> pixels((size - 10) / 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint8_t* p = data + 10 + 4 * i;
    // The high half of a 64-bit long is not part of the pixel.
    pixels[i] = (std::uint64_t(i) << 32) | std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                std::uint32_t(p[2]) << 8 | p[3];
  }
  const auto image = cursor::cursor_from_xfixes(width, height, u16(4), u16(6), pixels);
  if (!image) return 0;
  if (image->representations.size() != 1) std::abort();
  const auto& rep = image->representations.front();
  if (rep.width != width || rep.height != height || rep.rgba.size() != std::size_t(width) * height * 4) std::abort();
  const std::uint32_t draw_w = data[8] % 97, draw_h = data[9] % 97;
  const auto drawn = cursor::draw_cursor(*image, draw_w, draw_h);
  if (drawn && drawn->size() != std::size_t(draw_w) * draw_h * 4) std::abort();
  return 0;
}
