// Tile payloads come from the host to a viewer: the reference decoder must
// stay inside whatever bytes it is handed. And whatever piece the encoder is
// handed, its operation must decode back to the piece's pixels.
// Byte 0: compression and profile; bytes 1, 2: piece width and height.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kova/v1/screen.kova.hpp"
#include "kova_screen/codec.hpp"
#include "kova_test/screen_applier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t w = data[1] % 64 + 1, h = data[2] % 64 + 1;
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  (void)kova_test::screen::decode_payload(data[0] % 5, rest, w, h);

  // The rest as pixels of a w × h piece, repeated to fill it; a few colours
  // when the high bit asks for them, so palettes happen.
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    const std::uint8_t b = rest.empty() ? 0 : rest[i % rest.size()];
    px[i] = (data[0] & 0x80) ? std::uint8_t(b & 0x03) * 80 : b;
  }
  if (data[0] & 0x40)
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  kova_screen::codec::CodecState state;
  state.profile = (data[0] & 0x20) ? 2 : 1;
  state.cache.reset(1 << 20);
  kova_screen::codec::UpdateBuilder out;
  kova_screen::codec::encode_tile(state, kova_screen::geom::Image{px.data(), std::size_t(w) * 4, w, h},
                                  kova_screen::geom::Rect{0, 0, std::int32_t(w), std::int32_t(h)}, true, 0, out);
  const kova::v1::ScreenOp& op = out.ops.back();
  if (op.has_fill_bgra()) {
    for (std::size_t i = 0; i < px.size(); i += 4) {
      std::uint32_t v;
      std::memcpy(&v, &px[i], 4);
      if (v != op.fill_bgra()) std::abort();
    }
    return 0;
  }
  if (!op.has_tile() || out.payloads.size() != 1) std::abort();
  const auto back = kova_test::screen::decode_payload(std::uint32_t(op.tile().compression()), out.payloads[0], w, h);
  if (!back || *back != px) std::abort();
  return 0;
}
