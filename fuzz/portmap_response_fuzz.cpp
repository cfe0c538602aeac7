// The PCP and NAT-PMP answer parsers on arbitrary datagrams: they read
// nothing outside the input and what they accept has the shape they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_net/portmap/port_map_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_net::portmap;
  const std::span<const std::uint8_t> in(data, size);
  if (auto p = parse_pcp_map_response(in)) {
    const bool natpmp_refusal = size >= 1 && data[0] == 0;
    if (!natpmp_refusal && (size < kPcpMapSize || size > kPcpMaxSize || size % 4 != 0)) std::abort();
    if (natpmp_refusal && p->result != static_cast<std::uint8_t>(PcpResult::UnsuppVersion)) std::abort();
    (void)epoch_lost(EpochMark{.epoch = 100, .at = {}}, p->epoch, kova_net::Instant{});
  }
  if (auto n = parse_natpmp_response(in)) {
    if (size < 8 || data[0] != 0 || n->op > 2) std::abort();
    if (n->result == 0 && size < (n->op == 0 ? 12u : 16u)) std::abort();
  }
  return 0;
}
