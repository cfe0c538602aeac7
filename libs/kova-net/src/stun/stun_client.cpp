#include "kova_net/stun/stun_client.hpp"

#include "kova_net/path_types.hpp"

namespace kova_net {

std::vector<StunSend> StunClient::start_request(std::span<const SocketAddr> servers, Instant now) {
  std::vector<StunSend> out;
  const std::size_t n = std::min(servers.size(), kMaxStunServers);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TransactionId id = ids_.next();
    // A request without attributes always encodes.
    auto bytes = encode_stun(StunClass::Request, id, {});
    if (!bytes) continue;
    // The receive path reports IPv4 sources in their IPv4 form, so a server
    // given IPv4-mapped is kept that way too or its answers would never match.
    const SocketAddr server = servers[i].unmapped();
    Transaction t{server, *bytes, now + kStunInitialTimeout, kStunInitialTimeout, 0};
    pending_.insert_or_assign(id, std::move(t));
    out.push_back(StunSend{server, std::move(*bytes)});
  }
  return out;
}

std::vector<StunSend> StunClient::poll_retransmits(Instant now) {
  std::vector<StunSend> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Transaction& t = it->second;
    if (t.deadline > now) {
      ++it;
      continue;
    }
    if (t.retransmits < kStunMaxRetransmits) {
      ++t.retransmits;
      t.timeout *= 2;
      t.deadline = now + t.timeout;
      out.push_back(StunSend{t.server, t.request});
      ++it;
    } else {
      it = pending_.erase(it);
    }
  }
  return out;
}

bool StunClient::on_packet(Instant, const SocketAddr& src, std::span<const std::uint8_t> datagram) {
  // Everything that is not STUN by its size, first byte and cookie leaves
  // before any decoding: most datagrams of the port are QUIC.
  if (!looks_like_stun(datagram)) return false;
  auto msg = decode_stun(datagram);
  if (!msg || msg->cls != StunClass::Success) return false;
  auto it = pending_.find(msg->id);
  if (it == pending_.end() || !(it->second.server == src)) return false;
  const SocketAddr server = it->second.server;
  pending_.erase(it);
  if (const auto* mapped = msg->find<stun::XorMappedAddress>())
    results_.push_back(StunResult{server, mapped->addr.unmapped()});
  return true;
}

std::optional<Instant> StunClient::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& [id, t] : pending_)
    if (!best || t.deadline < *best) best = t.deadline;
  return best;
}

StunClientHandle::StunClientHandle(std::uint64_t id_seed)
    : client_(id_seed), answered_(kova_rt::watch::channel<std::uint64_t>(0).first) {}

kova_rt::watch::Receiver<std::uint64_t> StunClientHandle::answers() const { return answered_.subscribe(); }

bool StunClientHandle::offer(Instant now, const PathAddr& src, std::span<const std::uint8_t> bytes) {
  if (src.is_relay()) return false;
  bool taken;
  {
    std::lock_guard lock(m_);
    taken = client_.on_packet(now, *src.direct, bytes);
  }
  if (taken) answered_.send_modify([](std::uint64_t& n) { ++n; });
  return taken;
}

}  // namespace kova_net
