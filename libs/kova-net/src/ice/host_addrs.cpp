/*
 * Works out which local addresses the endpoint offers to peers and keeps that list up to date.
 * `host_addresses` takes them from the configuration, the bound address or a filtered interface
 * listing and turns them into host candidates; its socket overload also hooks up a STUN client.
 * `LocalAddrs` starts from those and later takes in mapped and server-reflexive candidates, each
 * group under its own mutex, and merges them on request.
 */
#include "kova_net/host_addrs.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/stun/stun_client.hpp"

namespace kova_net {
namespace {

// Tunnels, VPNs and peer-to-peer Wi-Fi: no viewer reaches the host there.
constexpr std::array<std::string_view, 12> kSkippedPrefixes{"utun", "ipsec", "ppp", "tun", "tap",  "wg",
                                                            "awdl", "llw",   "gif", "stf", "anpi", "ap1"};

bool counts(const InterfaceEntry& e, bool include_v6) {
  const IpAddr& a = e.addr;
  const auto& b = a.bytes;
  if (!a.v6 && b[0] == 127) return false;
  if (a.v6) {
    // Recognises ::1, where the last byte is 1 and the other fifteen are zero.
    bool loopback = b[15] == 1;
    for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
    if (loopback) return false;
  }
  // Matches by prefix, so "tun" also covers "tun0".
  for (auto prefix : kSkippedPrefixes)
    if (e.name.size() >= prefix.size() && std::string_view(e.name).substr(0, prefix.size()) == prefix) return false;
  if (!a.v6) return !(b[0] == 169 && b[1] == 254) && !a.is_unspecified();
  if (!include_v6) return false;
  // Skips fe80::/10. The mask keeps the top two bits, so a second byte of 0xbf matches while 0xc0
  // does not.
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return false;
  return !a.is_unspecified();
}

}  // namespace

// Moves `rest` past each entry it looks at, so calling it again continues with the next one until
// it returns none.
std::optional<IpAddr> classify_interface_kind(std::span<const InterfaceEntry>& rest, bool include_v6) {
  while (!rest.empty()) {
    const InterfaceEntry& e = rest.front();
    rest = rest.subspan(1);
    if (counts(e, include_v6)) return e.addr;
  }
  return std::nullopt;
}

std::vector<IpAddr> list_interfaces(bool include_v6, InterfaceLister& lister) {
  auto entries = lister.list();
  if (!entries) return {};
  std::vector<IpAddr> out;
  std::span<const InterfaceEntry> rest(*entries);
  while (auto a = classify_interface_kind(rest, include_v6)) out.push_back(*a);
  if (out.size() >= 2) {
    // Puts IPv6 first and otherwise keeps the order, then drops equal neighbours. Order matters
    // later: the index goes into each candidate, and the host limit cuts from the end.
    std::stable_partition(out.begin(), out.end(), [](const IpAddr& a) { return a.v6; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::vector<IceCandidate> host_candidates(std::span<const IpAddr> addrs, std::uint16_t port) {
  std::vector<IceCandidate> out;
  std::size_t n = std::min(addrs.size(), kMaxHostCandidates);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SocketAddr sa;
    sa.ip = addrs[i];
    sa.port = port;
    out.push_back(IceCandidate::new_local(CandidateKind::Host, sa, static_cast<std::uint32_t>(i)));
  }
  return out;
}

StartingAddrs host_addresses(const SocketAddr& bound, const std::optional<std::vector<IpAddr>>& configured,
                             InterfaceLister& lister) {
  StartingAddrs st;
  // A configured list wins even when it is empty, which gives no host candidates. Interfaces are
  // listed only for a wildcard bind.
  if (configured) {
    st.addrs = *configured;
  } else if (!bound.ip.is_unspecified()) {
    st.addrs = {bound.ip};
  } else {
    st.addrs = list_interfaces(bound.ip.v6, lister);
    st.from_interfaces = true;
  }
  st.candidates = host_candidates(st.addrs, bound.port);
  return st;
}

StartingAddrs host_addresses(PathSocket& socket, const std::optional<std::vector<IpAddr>>& configured,
                             InterfaceLister& lister, RandomSource& random) {
  StartingAddrs st = host_addresses(socket.local(), configured, lister);
  st.stun = std::make_shared<StunClientHandle>(random_u64(random));
  socket.table().add_sink(st.stun);
  return st;
}

LocalAddrs::LocalAddrs(std::vector<IceCandidate> host) : host_(std::move(host)) {
  if (host_.size() > kMaxHostCandidates) host_.resize(kMaxHostCandidates);
}

std::vector<IceCandidate> LocalAddrs::snapshot() const {
  std::lock_guard lock(host_mutex_);
  return host_;
}

// The locks are taken one after another and not nested, so the groups may come from slightly
// different moments. The order is host, mapped, server-reflexive, and the limit therefore cuts the
// last group first.
std::vector<IceCandidate> LocalAddrs::current_candidates() const {
  std::vector<IceCandidate> out = snapshot();
  {
    std::lock_guard lock(mapped_mutex_);
    if (mapped_) out.push_back(*mapped_);
  }
  {
    std::lock_guard lock(srflx_mutex_);
    out.insert(out.end(), srflx_.begin(), srflx_.end());
  }
  if (out.size() > kMaxAgentCandidates) out.resize(kMaxAgentCandidates);
  return out;
}

void LocalAddrs::set_server_reflexive(std::vector<IceCandidate> list) {
  if (list.size() > kMaxServerReflexive) list.resize(kMaxServerReflexive);
  std::lock_guard lock(srflx_mutex_);
  srflx_ = std::move(list);
}

// False covers both a full list and an address already present; the other fields are not compared.
bool LocalAddrs::add_server_reflexive(const IceCandidate& candidate) {
  std::lock_guard lock(srflx_mutex_);
  if (srflx_.size() >= kMaxServerReflexive) return false;
  for (const auto& c : srflx_)
    if (c.addr == candidate.addr) return false;
  srflx_.push_back(candidate);
  return true;
}

void LocalAddrs::set_mapped(std::optional<IceCandidate> candidate) {
  std::lock_guard lock(mapped_mutex_);
  mapped_ = std::move(candidate);
}

}  // namespace kova_net
