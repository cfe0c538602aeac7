/*
 * Simulates a datagram network in memory, in which endpoints send through a network that decides
 * the fate of each packet and delivers it later through the clock. A send first passes the NAT
 * table, which may rewrite the source or destination, and then the link for that pair of
 * addresses, which may lose, queue, delay or reorder it. What survives becomes a timer that puts a
 * copy into the destination's inbox and wakes its waiting reader. The network's lock covers links,
 * NATs and the random generator, while each endpoint locks its own inbox.
 */
#include "kova_test/netsim.hpp"

#include <algorithm>
#include <utility>

namespace kova_test::netsim {

Endpoint::~Endpoint() = default;

// Reports the whole batch as sent whatever happens on the links, so a loss shows only in the link
// counters.
std::expected<std::size_t, kova_net::IoError> Endpoint::try_send(std::span<const kova_net::Transmit> batch) {
  for (const auto& t : batch) net_->send(addr_, t.dest, t.bytes);
  return batch.size();
}

std::expected<std::size_t, kova_net::IoError> Endpoint::try_recv(std::span<kova_net::RecvSlot> slots) {
  std::lock_guard lock(m_);
  // An empty inbox is WouldBlock, while waiting packets with no slots to fill give a count of 0.
  if (inbox_.empty()) return std::unexpected(kova_net::IoError{kova_net::IoErrorKind::WouldBlock, 0, {}});
  std::size_t n = 0;
  while (n < slots.size() && !inbox_.empty()) {
    auto& [from, bytes] = inbox_.front();
    auto& slot = slots[n];
    // A packet longer than its slot is cut to fit, and the rest is lost because the packet is
    // popped below.
    slot.len = std::min(bytes.size(), slot.buf.size());
    std::copy_n(bytes.begin(), slot.len, slot.buf.begin());
    slot.src = from;
    slot.ecn = std::nullopt;
    inbox_.pop_front();
    ++n;
  }
  return n;
}

// The simulated socket never fills: congestion is the links' business.
void Endpoint::wait_writable(std::function<void()> ready) { ready(); }

// Holds one callback for one wake-up: a second wait replaces the first, and arrive() clears it
// before the call, so a reader must wait again after each wake.
void Endpoint::wait_readable(std::function<void()> ready) {
  std::unique_lock lock(m_);
  if (!inbox_.empty()) {
    // The callback may call try_recv(), which takes the same lock, so release it first.
    lock.unlock();
    ready();
    return;
  }
  readable_ = std::move(ready);
}

std::size_t Endpoint::pending() const {
  std::lock_guard lock(m_);
  return inbox_.size();
}

void Endpoint::arrive(kova_net::SocketAddr from, std::vector<std::uint8_t> bytes) {
  std::function<void()> wake;
  {
    std::lock_guard lock(m_);
    inbox_.emplace_back(from, std::move(bytes));
    wake = std::exchange(readable_, nullptr);
  }
  // Called outside the lock for the same reason as in wait_readable().
  if (wake) wake();
}

// Random draws follow the order of sends, so the same seed and the same traffic repeat the same
// losses and jitter.
Network::Network(kova_rt::Clock& clock, std::uint64_t seed) : clock_(clock), rng_(seed) {}

Network::~Network() {
  *alive_ = false;
  // The flag is cleared before the timers are cancelled, so a delivery that starts after that sees
  // it and leaves the endpoints alone.
  std::lock_guard lock(m_);
  for (auto id : timers_) clock_.cancel(id);
}

// Applies to links first used after this call; existing links keep the parameters they were
// created with.
void Network::set_default(LinkParams params) {
  std::lock_guard lock(m_);
  default_ = params;
}

void Network::set_link(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to, LinkParams params) {
  std::lock_guard lock(m_);
  link(from, to).params = params;
}

void Network::set_path(const kova_net::SocketAddr& a, const kova_net::SocketAddr& b, LinkParams params) {
  // Each direction is its own link with its own queue and counters. set_link() takes the lock
  // itself, so it must not be held here.
  set_link(a, b, params);
  set_link(b, a, params);
}

Endpoint& Network::bind(const kova_net::SocketAddr& addr) {
  std::lock_guard lock(m_);
  // Each endpoint is allocated on its own, so the returned reference stays good as the list grows.
  // The network owns it.
  endpoints_.push_back(std::make_unique<Endpoint>(*this, addr));
  return *endpoints_.back();
}

LinkCounters Network::counters(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to) const {
  std::lock_guard lock(m_);
  // Looks up without creating, so an unused link reads as zeros. Behind a NAT the key is the
  // outside address, as carry() sees it.
  auto it = links_.find({from.to_string(), to.to_string()});
  return it == links_.end() ? LinkCounters{} : it->second.counters;
}

// Finds or creates the link for one direction; the caller must hold the lock.
Network::Link& Network::link(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to) {
  auto [it, inserted] = links_.try_emplace({from.to_string(), to.to_string()});
  if (inserted) it->second.params = default_;
  return it->second;
}

void Network::add_nat(const kova_net::SocketAddr& inside, const kova_net::SocketAddr& outside) {
  std::lock_guard lock(m_);
  nats_.push_back(Nat{inside, outside, {}});
}

kova_net::SocketAddr Network::rebind(const kova_net::SocketAddr& inside) {
  std::lock_guard lock(m_);
  for (auto& n : nats_) {
    if (n.inside != inside) continue;
    n.retired.push_back(n.outside);
    // An outside port of 5000 becomes 5001, and 5000 joins the retired list, so send() drops later
    // packets addressed to it. An inside address without a NAT comes back unchanged.
    n.outside.port = static_cast<std::uint16_t>(n.outside.port + 1);
    return n.outside;
  }
  return inside;
}

std::uint64_t Network::stale_mapping_drops() const {
  std::lock_guard lock(m_);
  return stale_drops_;
}

void Network::copy_next_from(const kova_net::SocketAddr& inside, const kova_net::SocketAddr& copier) {
  std::lock_guard lock(m_);
  for (auto& n : nats_)
    if (n.inside == inside) n.copier = copier;
}

// Gives only the next packet from this host another source port, for example 6000 instead of 5000.
// The mapping itself stays, so the packet after it uses 5000 again.
kova_net::SocketAddr Network::flip_next(const kova_net::SocketAddr& inside) {
  std::lock_guard lock(m_);
  for (auto& n : nats_) {
    if (n.inside != inside) continue;
    kova_net::SocketAddr passing = n.outside;
    passing.port = static_cast<std::uint16_t>(passing.port + 1000);
    n.flip = passing;
    return passing;
  }
  return inside;
}

void Network::send(const kova_net::SocketAddr& inner_from, const kova_net::SocketAddr& outer_to,
                   std::span<const std::uint8_t> bytes) {
  kova_net::SocketAddr from = inner_from;
  std::optional<kova_net::SocketAddr> copier;
  kova_net::SocketAddr to = outer_to;
  {
    std::lock_guard lock(m_);
    for (auto& n : nats_) {
      if (n.inside == inner_from) {
        // Both the flip and the copier are used up by this one packet.
        from = n.flip ? *n.flip : n.outside;
        n.flip.reset();
        copier = std::exchange(n.copier, std::nullopt);
      }
      if (n.outside == outer_to) to = n.inside;
      if (std::find(n.retired.begin(), n.retired.end(), outer_to) != n.retired.end()) {
        // A packet to a retired mapping ends here, before any link counts it as sent.
        ++stale_drops_;
        return;
      }
    }
  }
  // The copy goes first, over the copier's own link. carry() locks for itself, so the lock is
  // released by now.
  if (copier) carry(*copier, outer_to, outer_to, bytes);
  carry(from, outer_to, to, bytes);
}

void Network::carry(const kova_net::SocketAddr& from, const kova_net::SocketAddr& outer_to,
                    const kova_net::SocketAddr& to, std::span<const std::uint8_t> bytes) {
  Endpoint* dest = nullptr;
  Instant arrival;
  {
    std::lock_guard lock(m_);
    for (auto& e : endpoints_) {
      if (e->local_addr() == to) dest = e.get();
    }
    // Links are keyed by the addresses seen outside the NAT, while the endpoint is found by the
    // translated one.
    Link& l = link(from, outer_to);
    ++l.counters.sent;
    if (bytes.size() >= 1200) ++l.counters.sent_full_size;
    const Instant now = clock_.now();
    const LinkParams& p = l.params;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Loss is random by rate, or certain from a given size up; zero turns either off. A lost
    // packet returns before it takes any time on the wire.
    if ((p.loss > 0 && unit(rng_) < p.loss) || (p.lose_from_bytes > 0 && bytes.size() >= p.lose_from_bytes)) {
      ++l.counters.lost;
      return;
    }
    Instant on_wire = std::max(now, l.wire_free);
    if (p.rate_bps > 0) {
      // Bytes still queued for the wire, at the link's rate.
      const auto queued_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(on_wire - now).count();
      // Turns the wait for the wire back into bytes: 1 ms at 8,000,000 bit/s is 1000 bytes. The
      // packet is dropped if it would push that past the buffer.
      const double queued_bytes = static_cast<double>(queued_ns) * static_cast<double>(p.rate_bps) / 8e9;
      if (queued_bytes + static_cast<double>(bytes.size()) > static_cast<double>(p.buffer_bytes)) {
        ++l.counters.dropped_full;
        return;
      }
      const auto tx = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(bytes.size()) * 8e9 / static_cast<double>(p.rate_bps)));
      on_wire += std::chrono::duration_cast<Duration>(tx);
      // The next packet on this link starts only when this one has left the wire.
      l.wire_free = on_wire;
    }
    arrival = on_wire + p.delay;
    if (p.jitter.count() > 0) {
      std::uniform_int_distribution<std::int64_t> j(0, p.jitter.count());
      arrival += Duration(j(rng_));
      // Jitter alone must not reorder: a packet drawn to arrive before its predecessor is held
      // until that one's arrival.
      arrival = std::max(arrival, l.last_arrival);
    }
    l.last_arrival = std::max(l.last_arrival, arrival);
    if (p.reorder > 0 && unit(rng_) < p.reorder) {
      // Added after last_arrival is stored, so packets sent later are not held back and can
      // overtake this one.
      arrival += p.reorder_delay;
      ++l.counters.reordered;
    }
    ++l.counters.delivered;
  }
  // With no endpoint at the address the packet vanishes, though the link has counted it as
  // delivered.
  if (dest == nullptr) return;
  // Delivery happens after the caller's span may be gone, so the timer owns its bytes.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  auto alive = alive_;
  auto id = clock_.schedule(arrival, [alive, dest, from, copy = std::move(copy)]() mutable {
    if (*alive) dest->arrive(from, std::move(copy));
  });
  std::lock_guard lock(m_);
  timers_.push_back(id);
}

}  // namespace kova_test::netsim
