// The local candidate record the host offers: its kind, foundation and
// priority. Host candidates come from the host address list; mapped and
// server-reflexive ones from port mapping and STUN gathering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova_net/socket_addr.hpp"

namespace kova_net {

enum class CandidateKind : std::uint8_t { Host = 0, Mapped = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };

std::string_view to_string(CandidateKind kind);

struct IceCandidate {
  std::string foundation;  // 8 lowercase hex digits
  SocketAddr addr;
  std::uint32_t priority = 0;
  std::uint32_t network_id = 0;  // 16-bit value
  CandidateKind kind = CandidateKind::Host;

  // Foundation: FNV-1a 32 of the kind's text followed by the IP's text.
  // Priority: type preference << 24 | local preference << 8 | 255.
  static IceCandidate new_local(CandidateKind kind, const SocketAddr& addr, std::uint32_t network_id);

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

}  // namespace kova_net
