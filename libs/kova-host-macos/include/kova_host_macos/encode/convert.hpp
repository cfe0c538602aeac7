// BGRA to planar YCbCr, BT.709 video range: 4:2:0 and 4:4:4 at 8 bits,
// 4:4:4 at 10 bits.
//
// The software sessions take planar pictures; the screen gives BGRA. The
// conversions are ours (integer, one pass over the picture) so the encode
// path has no dependency beyond the codec libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova_host_macos::encode {

struct I420 {
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::vector<std::uint8_t> y, u, v;
};

// Full-resolution chroma, 8 bits per sample.
struct I444 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y, u, v;
};

// Full-resolution chroma, 10 bits per sample in the low bits of each u16
// (Y 64…940, Cb/Cr 64…960).
struct I444P10 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> y, u, v;
};

// Converts a BGRA picture of even width and height into `out` (resized as
// needed); chroma is the mean of each 2×2 block.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride, I420& out);

// Where 4:2:0 samples of an area go: its first luma and chroma samples and
// the distance between their rows.
struct I420Area {
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t chroma_stride = 0;
};

// Converts `width` × `height` BGRA pixels (both even) from `bgra`, rows
// `stride` bytes apart, into `out`: the same samples bgra_to_i420 gives for
// that area of a picture when the area starts at an even row and column.
void bgra_to_i420_area(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                       const I420Area& out);

// As bgra_to_i420_area, into an area that holds the samples of the picture
// before, and tells which of its columns of 16 pixels changed: `changed[i]`
// is set to 1 when a sample of pixel columns [16 i, 16 i + 16) differs from
// what the area held (it is never cleared). The comparison goes with the
// conversion, so finding what changed costs no pass of its own.
void bgra_to_i420_area_changes(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                               std::uint32_t stride, const I420Area& out, std::uint8_t* changed);

// Converts a BGRA picture of any size into `out` (resized as needed).
void bgra_to_i444(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride, I444& out);
void bgra_to_i444p10(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                     I444P10& out);

}  // namespace kova_host_macos::encode
