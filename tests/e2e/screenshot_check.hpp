// A screenshot as the end-to-end tests check it: the PNG decoded to BGRA and
// the time bar read from it.
#pragma once

#include <spng.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova_test/time_bar.hpp"

namespace kova_e2e {

// The time (wall-clock milliseconds) on the time bar of `png`, a picture of
// `width` × `height`; nullopt when it does not decode to that size or shows
// no bar.
inline std::optional<std::uint64_t> screenshot_bar(const std::string& png, std::uint32_t width, std::uint32_t height) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  std::vector<std::uint8_t> rgba;
  const bool decoded = spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.width == width && ihdr.height == height &&
                       spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0 &&
                       (rgba.resize(size), spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0) == 0);
  spng_ctx_free(ctx);
  if (!decoded) return std::nullopt;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);  // to BGRA
  return kova_test::read_time_bar(rgba, width, height);
}

// Milliseconds from `drawn` (wall clock) to now.
inline std::int64_t ms_since(std::uint64_t drawn) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(drawn);
}

}  // namespace kova_e2e
