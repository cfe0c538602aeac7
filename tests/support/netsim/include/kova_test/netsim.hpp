// A network in virtual time for tests: datagrams between endpoints cross
// links with a rate, a buffer, a delay, jitter, loss and reordering, and are
// delivered when the test's ManualClock reaches their arrival time. Each
// endpoint is a UdpIo, so code under test runs over it unchanged.
//
// Seeded: the same seed and the same traffic give the same run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "kova_net/udp_io.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/clock.hpp"

namespace kova_test::netsim {

using kova_rt::Duration;
using kova_rt::Instant;

// One direction of a link.
struct LinkParams {
  // Bits per second on the wire; 0 for no limit.
  std::uint64_t rate_bps = 0;
  // Bytes that may wait for the wire; beyond that, datagrams are dropped.
  std::size_t buffer_bytes = 1 << 20;
  Duration delay = std::chrono::milliseconds(10);
  // Each datagram gets an extra delay drawn uniformly from [0, jitter];
  // datagrams never overtake each other through jitter alone.
  Duration jitter{};
  // Probability that a datagram is lost.
  double loss = 0.0;
  // Datagrams of at least this many bytes are lost, as on a path that
  // loses its long ones for a while; 0 for none.
  std::size_t lose_from_bytes = 0;
  // Probability that a datagram is held back by `reorder_delay`, so later
  // ones overtake it.
  double reorder = 0.0;
  Duration reorder_delay = std::chrono::milliseconds(5);
};

struct LinkCounters {
  std::uint64_t sent = 0;
  std::uint64_t sent_full_size = 0;  // of at least 1200 bytes, the least QUIC allows a path
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;
  std::uint64_t dropped_full = 0;
  std::uint64_t reordered = 0;
};

class Network;

class Endpoint final : public kova_net::UdpIo {
 public:
  Endpoint(Network& net, kova_net::SocketAddr addr) : net_(&net), addr_(addr) {}
  ~Endpoint() override;

  kova_net::SocketAddr local_addr() const override { return addr_; }
  std::expected<std::size_t, kova_net::IoError> try_send(std::span<const kova_net::Transmit> batch) override;
  std::expected<std::size_t, kova_net::IoError> try_recv(std::span<kova_net::RecvSlot> slots) override;
  void wait_writable(std::function<void()> ready) override;
  void wait_readable(std::function<void()> ready) override;

  // Datagrams waiting to be received.
  std::size_t pending() const;

 private:
  friend class Network;
  void arrive(kova_net::SocketAddr from, std::vector<std::uint8_t> bytes);

  Network* net_;
  kova_net::SocketAddr addr_;
  mutable std::mutex m_;
  std::deque<std::pair<kova_net::SocketAddr, std::vector<std::uint8_t>>> inbox_;
  std::function<void()> readable_;
};

class Network {
 public:
  Network(kova_rt::Clock& clock, std::uint64_t seed = 1);
  ~Network();

  // Parameters of every link not set otherwise.
  void set_default(LinkParams params);
  // Parameters of the direction from `from` to `to`.
  void set_link(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to, LinkParams params);
  // Both directions alike.
  void set_path(const kova_net::SocketAddr& a, const kova_net::SocketAddr& b, LinkParams params);

  // A new endpoint at `addr`; it stays valid while the network lives.
  Endpoint& bind(const kova_net::SocketAddr& addr);

  LinkCounters counters(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to) const;

  // A NAT in front of the endpoint at `inside`: its datagrams leave from
  // `outside` (links are keyed by that address), and only datagrams sent to
  // the mapping's current outside address come back in.
  void add_nat(const kova_net::SocketAddr& inside, const kova_net::SocketAddr& outside);
  // The NAT of `inside` loses its mapping and makes a new one on the next
  // port, as a NAT rebinding does: later datagrams leave from the new
  // address, and those still sent to an old one are dropped. Returns the
  // new outside address.
  kova_net::SocketAddr rebind(const kova_net::SocketAddr& inside);
  // Datagrams the NATs dropped because they were sent to an old mapping.
  std::uint64_t stale_mapping_drops() const;
  // The next datagram of `inside` also leaves from `copier`, just ahead of
  // itself, as a copy someone on the way sends on. Nothing reaches `copier`.
  void copy_next_from(const kova_net::SocketAddr& inside, const kova_net::SocketAddr& copier);
  // The NAT of `inside` sends its next datagram from a passing mapping on
  // another port, then the current mapping again. Returns that port's
  // address; nothing sent to it comes back in.
  kova_net::SocketAddr flip_next(const kova_net::SocketAddr& inside);

 private:
  friend class Endpoint;
  struct Link {
    LinkParams params;
    Instant wire_free{};      // when the wire finishes its current queue
    Instant last_arrival{};   // keeps jittered datagrams in order
    LinkCounters counters;
  };
  using Key = std::pair<std::string, std::string>;
  struct Nat {
    kova_net::SocketAddr inside;
    kova_net::SocketAddr outside;
    std::vector<kova_net::SocketAddr> retired;
    std::optional<kova_net::SocketAddr> copier;
    std::optional<kova_net::SocketAddr> flip;
  };

  void send(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to, std::span<const std::uint8_t> bytes);
  // One datagram over the link from `from` to `outer_to`, delivered to the
  // endpoint at `to` (the same address unless a NAT maps it inside).
  void carry(const kova_net::SocketAddr& from, const kova_net::SocketAddr& outer_to, const kova_net::SocketAddr& to,
             std::span<const std::uint8_t> bytes);
  Link& link(const kova_net::SocketAddr& from, const kova_net::SocketAddr& to);
  void detach(Endpoint* e);

  kova_rt::Clock& clock_;
  mutable std::mutex m_;
  std::mt19937_64 rng_;
  LinkParams default_;
  std::map<Key, Link> links_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<kova_rt::Clock::TimerId> timers_;
  std::vector<Nat> nats_;
  std::uint64_t stale_drops_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kova_test::netsim
