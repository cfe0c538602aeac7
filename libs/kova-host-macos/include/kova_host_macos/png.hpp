// The PNG encoder of the platform layer (libspng): 8-bit RGBA pictures for
// screenshots and cursor images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_host_macos::png {

// A PNG of `width` × `height` packed RGBA pixels (8 bits a sample, colour
// type 6, not interlaced). Fails with the encoder's text, or when `rgba` is
// not 4 × width × height bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_rgba(std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::span<const std::uint8_t> rgba);

}  // namespace kova_host_macos::png
