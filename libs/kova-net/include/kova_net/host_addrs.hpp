// The host's own addresses as ICE host candidates, and the endpoint's store
// of local candidates.
//
// Interfaces come from an `InterfaceLister` (getifaddrs on Linux, a scripted
// fake in tests). Tunnels, loopback, link-local and unspecified addresses are
// dropped; IPv6 addresses come first; at most 16 become candidates. The host
// candidates are fixed when the endpoint starts: later interface changes are
// not reflected in them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova_net/ice_candidate.hpp"
#include "kova_net/random.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_net {

class PathSocket;
class StunClientHandle;

inline constexpr std::size_t kMaxHostCandidates = 16;
inline constexpr std::size_t kMaxServerReflexive = 4;
inline constexpr std::size_t kMaxAgentCandidates = 32;

// One entry of the operating system's interface address list.
struct InterfaceEntry {
  std::string name;
  IpAddr addr;
  std::uint32_t index = 0;
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // The interface addresses in the operating system's order; nullopt when the
  // list cannot be read.
  virtual std::optional<std::vector<InterfaceEntry>> list() = 0;
};

// getifaddrs.
InterfaceLister& os_interfaces();

// The filter step: advances `rest` past the entries that do not count and
// past the one returned; nothing when the list is exhausted.
std::optional<IpAddr> classify_interface_kind(std::span<const InterfaceEntry>& rest, bool include_v6);

// The filtered host address list: IPv6 first, each family in the system's
// order, equal neighbours merged. Empty when the interfaces cannot be read.
std::vector<IpAddr> list_interfaces(bool include_v6, InterfaceLister& lister = os_interfaces());

// Host candidates for the first 16 addresses; network id = position.
std::vector<IceCandidate> host_candidates(std::span<const IpAddr> addrs, std::uint16_t port);

struct StartingAddrs {
  std::vector<IpAddr> addrs;
  bool from_interfaces = false;
  std::vector<IceCandidate> candidates;
  // The endpoint's STUN client; set by the overload that takes the socket.
  std::shared_ptr<StunClientHandle> stun;
};

// The endpoint's starting address state from its bound address: a configured
// list as given, else the bound IP when it is not unspecified, else the
// interfaces (IPv6 included exactly when bound to an IPv6 address).
StartingAddrs host_addresses(const SocketAddr& bound, const std::optional<std::vector<IpAddr>>& configured,
                             InterfaceLister& lister = os_interfaces());
// The same for the endpoint's socket, plus the endpoint's STUN client (its id
// generator seeded from `random`), registered as a packet sink of `socket`.
StartingAddrs host_addresses(PathSocket& socket, const std::optional<std::vector<IpAddr>>& configured,
                             InterfaceLister& lister = os_interfaces(), RandomSource& random = os_random());

// The endpoint's local candidates; each member under its own mutex.
class LocalAddrs {
 public:
  explicit LocalAddrs(std::vector<IceCandidate> host);

  // A copy of the host candidates.
  std::vector<IceCandidate> snapshot() const;
  // Host, then the mapped candidate, then the server-reflexive ones, cut to
  // 32. The members are read one after another, not as one snapshot.
  std::vector<IceCandidate> current_candidates() const;

  void set_server_reflexive(std::vector<IceCandidate> list);  // keeps the first 4
  // Appends a server-reflexive candidate unless its address is already
  // listed or 4 are; true when appended.
  bool add_server_reflexive(const IceCandidate& candidate);
  void set_mapped(std::optional<IceCandidate> candidate);

 private:
  mutable std::mutex host_mutex_;
  std::vector<IceCandidate> host_;
  mutable std::mutex srflx_mutex_;
  std::vector<IceCandidate> srflx_;
  mutable std::mutex mapped_mutex_;
  std::optional<IceCandidate> mapped_;
};

}  // namespace kova_net
