// Opening relay data packets: arbitrary bytes as packets of one leg, and the
// replay window fed with the counters they carry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova_net/relay_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_net;
  std::array<std::uint8_t, 32> key{};
  key.fill(0x33);
  UdpRelayLeg leg(key, key, SocketAddr::v4(127, 0, 0, 1, 3478), 5);
  auto r = leg.open(std::span(data, size));
  if (r && (r->size() + kRelayOverhead != size)) __builtin_trap();
  // Re-seal what came in and open it: must succeed exactly once.
  std::vector<std::uint8_t> sealed(size + kRelayOverhead);
  UdpRelayLeg peer(key, key, SocketAddr::v4(127, 0, 0, 1, 3478), 5);
  std::size_t n = peer.seal(std::span(data, size), sealed);
  UdpRelayLeg opener(key, key, SocketAddr::v4(127, 0, 0, 1, 3478), 5);
  auto ok = opener.open(std::span(sealed.data(), n));
  if (!ok || ok->size() != size) __builtin_trap();
  if (opener.open(std::span(sealed.data(), n))) __builtin_trap();
  ReplayWindow w;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t c = 0;
    for (int j = 0; j < 8; ++j) c = (c << 8) | data[i + static_cast<std::size_t>(j)];
    bool first = w.accept(c);
    if (first && w.accept(c)) __builtin_trap();  // never twice
  }
  return 0;
}
