/*
 * Builds local ICE candidates: the kind and IP give the foundation, while the kind, address family
 * and network id give the priority.
 */
#include "kova_net/ice_candidate.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kova_net {

std::string_view to_string(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host: return "Host";
    case CandidateKind::Mapped: return "Mapped";
    case CandidateKind::ServerReflexive: return "ServerReflexive";
    case CandidateKind::PeerReflexive: return "PeerReflexive";
    case CandidateKind::Relay: return "Relay";
  }
  return "Relay";
}

IceCandidate IceCandidate::new_local(CandidateKind kind, const SocketAddr& addr, std::uint32_t network_id) {
  std::string text = std::string(to_string(kind)) + addr.ip.to_string();
  // 32-bit FNV-1a over the kind name and the IP without its port, so two sockets of one kind on
  // one IP share a foundation. Renaming a kind in to_string changes it too.
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x01000193u;
  }
  std::uint32_t type_pref = 0;
  switch (kind) {
    case CandidateKind::Host: type_pref = 126; break;
    case CandidateKind::Mapped: type_pref = 120; break;
    case CandidateKind::ServerReflexive: type_pref = 100; break;
    default: type_pref = 0; break;
  }
  std::uint32_t base = addr.ip.v6 ? 65535 : 32767;
  // IPv4 with network id 5 gives 32762. Ids above 1000 count as 1000, so within a kind IPv6 stays
  // above IPv4.
  std::uint32_t local_pref = (base - std::min<std::uint32_t>(network_id, 1000)) & 0xFFFF;
  IceCandidate c;
  c.foundation = fmt::format("{:08x}", h);
  c.addr = addr;
  c.addr.flowinfo = 0;
  c.addr.scope_id = 0;
  c.priority = (type_pref << 24) + (local_pref << 8) + 255;
  c.network_id = network_id & 0xFFFF;
  c.kind = kind;
  return c;
}

}  // namespace kova_net
