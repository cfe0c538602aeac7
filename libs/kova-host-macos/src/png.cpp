/*
 * Encodes a tightly packed 8-bit RGBA picture as a PNG in memory. The size is checked first, then
 * one libspng context takes the options, the header and the pixels in that order, and the finished
 * bytes are copied into a vector. Each failure that is checked returns a text instead of a
 * picture.
 */
#include "kova_host_macos/png.hpp"

#include <cstdlib>
#include <memory>

#include <spng.h>

namespace kova_host_macos::png {

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba(std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba) {
  // Widened before multiplying: in 32 bits, 65536 × 65536 would wrap to 0 and match an empty span.
  // A 2×1 picture needs 8 bytes.
  if (static_cast<std::uint64_t>(width) * height * 4 != rgba.size())
    return std::unexpected(std::string("picture size does not match its pixels"));
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Screens compress well already at a low level; the time goes to the
  // capture queue.
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 4);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int r = spng_set_ihdr(ctx.get(), &ihdr); r != 0) return std::unexpected(std::string(spng_strerror(r)));
  if (int r = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); r != 0)
    return std::unexpected(std::string(spng_strerror(r)));
  std::size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (buffer == nullptr) return std::unexpected(std::string(spng_strerror(error)));
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
  // libspng hands this buffer over to the caller, and freeing the context does not release it.
  std::free(buffer);
  return out;
}

}  // namespace kova_host_macos::png
