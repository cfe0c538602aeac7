// BGRA to planar YCbCr 4:2:0, BT.709 video range, 8 bit.
//
// The software sessions take planar pictures; the screen gives BGRA. The
// conversion is ours (integer, one pass per row pair) so the encode path has
// no dependency beyond the codec library.
#pragma once

#include <cstdint>
#include <vector>

namespace kova_host_macos::encode {

struct I420 {
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::vector<std::uint8_t> y, u, v;
};

// Converts a BGRA picture of even width and height into `out` (resized as
// needed); chroma is the mean of each 2×2 block.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride, I420& out);

}  // namespace kova_host_macos::encode
