/*
 * Holds three independent, stateless rules for encoding: how long to wait before a renewal, the
 * least bitrate for a session, and how a BGRA frame is checked and copied between buffers of
 * different strides.
 */
#include "kova_host_macos/encode/frame_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kova_host_macos::encode {

// The wait doubles with each recovery in a row: 250 ms for none, then 1, 2, 4, 8 and 16 s, where
// the capped shift holds it.
std::chrono::milliseconds renewal_wait(std::uint32_t recoveries_in_row) {
  if (recoveries_in_row == 0) return std::chrono::milliseconds(250);
  const std::uint32_t shift = std::min<std::uint32_t>(recoveries_in_row - 1, 4);
  return std::chrono::seconds(1u << shift);
}

std::uint64_t session_bitrate(std::uint64_t target, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  const double rate = static_cast<double>(std::clamp<std::uint32_t>(fps, 1, 120));
  const double v = static_cast<double>(width) * static_cast<double>(height) * 0.3 * std::sqrt(rate / 30.0);
  const std::uint64_t floor = std::max<std::uint64_t>(150000, static_cast<std::uint64_t>(v));
  // The size only ever raises the target; a higher target passes unchanged.
  return std::max(target, floor);
}

std::optional<std::string> copy_bgra_frame(std::span<const std::uint8_t> src, std::uint32_t src_stride,
                                           std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                                           std::size_t dst_stride) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  // The last row needs no padding: 2×3 pixels with a stride of 16 take 8 + 2 × 16 = 40 bytes.
  const std::uint64_t need = row + (height == 0 ? 0 : std::uint64_t{height - 1} * src_stride);
  if (src_stride < row || src.size() < need) return std::string("BGRA buffer smaller than its frame");
  if (dst == nullptr || dst_stride < row) return std::nullopt;  // nothing to copy into
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(dst + std::size_t{y} * dst_stride, src.data() + std::size_t{y} * src_stride, static_cast<std::size_t>(row));
  return std::nullopt;
}

}  // namespace kova_host_macos::encode
