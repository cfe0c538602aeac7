// A viewer behind a NAT that rebinds twice during a session: the host
// follows its new address (after validating it) and the session goes on, a
// stream byte-exact and datagrams back within a round trip or so; packets
// for no live connection from new addresses stay dropped.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "endpoint/sim_host.hpp"
#include "kova_rt/timer.hpp"

namespace kova_net::testing {
namespace {

using namespace std::chrono_literals;

const SocketAddr kInside = SocketAddr::v4(10, 0, 0, 9, 50000);
const SocketAddr kOutside = SocketAddr::v4(198, 51, 100, 7, 40000);
constexpr std::size_t kStreamBytes = 4 << 20;
constexpr kova_rt::Duration kMediaInterval = 5ms;
constexpr kova_rt::Duration kFeedbackInterval = 20ms;

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff); }

struct Arrival {
  Instant at;
  std::uint32_t seq = 0;
};

// A viewer behind the NAT from kInside to kOutside, connected: its driver and
// the host's side of the connection (null when the host accepted none).
struct NatSession {
  std::shared_ptr<quic::Driver> client;
  std::shared_ptr<Link> link_host;
};

NatSession connect_behind_nat(SimHost& sim) {
  sim.net.add_nat(kInside, kOutside);
  auto client = sim.connect(&sim.add_viewer(kInside));
  EXPECT_TRUE(sim.rt.block_on(client->established()).has_value());
  auto in = sim.rt.block_on(sim.host->accept());
  return {client, in ? in->link : nullptr};
}

// Media both ways while a test moves the viewer: the host sends a datagram
// every 5 ms, the viewer feedback every 20 ms and notes when the host's
// datagrams arrive.
struct MediaBothWays {
  bool stop = false;
  std::vector<Instant> arrivals;
  std::vector<kova_rt::JoinHandle<void>> tasks;

  MediaBothWays(SimHost& sim, const NatSession& s) {
    tasks.push_back(sim.rt.spawn([](std::shared_ptr<Link> l, kova_rt::Clock* clock, bool* stop) -> Awaitable {
      while (!*stop) {
        (void)l->send_datagram(LinkBytes(200, 0x33));
        co_await kova_rt::sleep_for(*clock, kMediaInterval);
      }
    }(s.link_host, &sim.rt.clock(), &stop)));
    tasks.push_back(sim.rt.spawn([](std::shared_ptr<quic::Driver> c, kova_rt::Clock* clock,
                                    std::vector<Instant>* out) -> Awaitable {
      for (;;) {
        if (!co_await c->read_datagram()) co_return;
        out->push_back(clock->now());
      }
    }(s.client, &sim.rt.clock(), &arrivals)));
    tasks.push_back(sim.rt.spawn([](std::shared_ptr<quic::Driver> c, kova_rt::Clock* clock, bool* stop) -> Awaitable {
      while (!*stop) {
        (void)c->send_datagram(quic::Bytes(40, 0x5a));
        co_await kova_rt::sleep_for(*clock, kFeedbackInterval);
      }
    }(s.client, &sim.rt.clock(), &stop)));
  }
  ~MediaBothWays() {
    stop = true;
    for (auto& t : tasks) t.abort();
  }
  std::ptrdiff_t since(Instant t) const {
    return std::count_if(arrivals.begin(), arrivals.end(), [&](Instant a) { return a > t; });
  }
};

TEST(NatRebinding, SessionSurvivesTwoRebindingsWithStreamAndDatagramsInFlight) {
  SimHost sim;
  auto [client, link_host] = connect_behind_nat(sim);
  ASSERT_TRUE(link_host);
  EXPECT_EQ(link_host->route().remote, kOutside);

  // Route events: the instant each new address was validated.
  std::vector<std::pair<Instant, SocketAddr>> moves;
  auto routes = sim.rt.spawn([](kova_rt::broadcast::Receiver<LinkEvent> rx, kova_rt::Clock* clock,
                                std::vector<std::pair<Instant, SocketAddr>>* out) -> Awaitable {
    for (;;) {
      auto ev = co_await rx.recv();
      if (!ev) co_return;
      if (auto* r = std::get_if<LinkEvent::Route>(&ev->value)) out->emplace_back(clock->now(), *r->info.remote);
    }
  }(link_host->subscribe(), &sim.rt.clock(), &moves));
  bool stop = false;
  // The host: a stream of known bytes, 32 KiB every 10 ms (a file on its
  // way), and a datagram every 5 ms (media).
  auto sender = sim.rt.spawn([](std::shared_ptr<Link> l, kova_rt::Clock* clock) -> Awaitable {
    auto s = co_await l->open_uni(0);
    if (!s) co_return;
    std::vector<std::uint8_t> chunk(32 * 1024);
    for (std::size_t off = 0; off < kStreamBytes; off += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(off + i);
      std::span<const std::uint8_t> rest(chunk);
      while (!rest.empty()) {
        auto n = co_await (*s)->write(rest);
        if (!n) co_return;
        rest = rest.subspan(*n);
      }
      co_await kova_rt::sleep_for(*clock, 10ms);
    }
    (void)(*s)->finish();
  }(link_host, &sim.rt.clock()));
  auto media = sim.rt.spawn([](std::shared_ptr<Link> l, kova_rt::Clock* clock, bool* stop) -> Awaitable {
    for (std::uint32_t seq = 0; !*stop; ++seq) {
      LinkBytes d(200, 0);
      std::memcpy(d.data(), &seq, sizeof seq);
      (void)l->send_datagram(std::move(d));
      co_await kova_rt::sleep_for(*clock, kMediaInterval);
    }
  }(link_host, &sim.rt.clock(), &stop));

  // The viewer: reads the stream, collects datagrams and sends feedback
  // every 20 ms, as a viewer does.
  std::vector<std::uint8_t> got;
  bool finished = false;
  auto reader = sim.rt.spawn([](std::shared_ptr<quic::Driver> c, std::vector<std::uint8_t>* out,
                                bool* fin) -> Awaitable {
    auto id = co_await c->accept_stream(false);
    if (!id) co_return;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto r = co_await c->read(*id, buf);
      if (!r) co_return;
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));

      if (r->fin) break;
    }
    *fin = true;
  }(client, &got, &finished));
  std::vector<Arrival> arrivals;
  auto dgrams = sim.rt.spawn([](std::shared_ptr<quic::Driver> c, kova_rt::Clock* clock,
                                std::vector<Arrival>* out) -> Awaitable {
    for (;;) {
      auto d = co_await c->read_datagram();
      if (!d) co_return;
      Arrival a{clock->now(), 0};
      std::memcpy(&a.seq, d->data(), sizeof a.seq);
      out->push_back(a);
    }
  }(client, &sim.rt.clock(), &arrivals));
  auto feedback = sim.rt.spawn([](std::shared_ptr<quic::Driver> c, kova_rt::Clock* clock, bool* stop) -> Awaitable {
    while (!*stop) {
      (void)c->send_datagram(quic::Bytes(40, 0x5a));
      co_await kova_rt::sleep_for(*clock, kFeedbackInterval);
    }
  }(client, &sim.rt.clock(), &stop));

  sim.rt.advance(400ms);
  ASSERT_FALSE(finished);  // the stream is in flight at both rebindings
  std::vector<Instant> rebound{sim.rt.clock().now()};
  const SocketAddr second = sim.net.rebind(kInside);
  sim.rt.advance(500ms);
  ASSERT_FALSE(finished);
  EXPECT_EQ(link_host->route().remote, second);
  rebound.push_back(sim.rt.clock().now());
  const SocketAddr third = sim.net.rebind(kInside);
  for (int i = 0; i < 100 && !finished; ++i) sim.rt.advance(100ms);
  stop = true;
  sim.rt.advance(100ms);

  ASSERT_TRUE(finished);
  ASSERT_EQ(got.size(), kStreamBytes);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) bad += got[i] != pattern_byte(i);
  EXPECT_EQ(bad, 0u);
  EXPECT_FALSE(client->end().has_value());
  EXPECT_EQ(link_host->route().remote, third);
  EXPECT_GT(sim.net.stale_mapping_drops(), 0u);

  // Each new address is taken once validated, announced by a route event.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].second, second);
  EXPECT_EQ(moves[1].second, third);

  // Datagrams stop at each rebinding (the NAT drops what still goes to the
  // old port). The host learns the new address from the viewer's next
  // packet; the packets lost on the way to the old port hold its window
  // until a probe timeout sends the path challenge, and the congestion
  // controller's recovery from that loss takes a few round trips more.
  const auto rtt = client->stats().rtt;
  for (std::size_t i = 0; i < rebound.size(); ++i) {
    const Instant validated = moves[i].first;
    EXPECT_GT(validated, rebound[i]);
    auto after = std::find_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) { return a.at > validated; });
    ASSERT_NE(after, arrivals.end());
    ASSERT_NE(after, arrivals.begin());
    const auto ms = [](kova_rt::Duration d) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("rebinding %zu: validated after %lld ms, datagrams back %lld ms after that, paused %lld ms "
                "(round trip %lld ms)\n",
                i, ms(validated - rebound[i]), ms(after->at - validated), ms(after->at - std::prev(after)->at), ms(rtt));
    EXPECT_LE(validated - rebound[i], kFeedbackInterval + 6 * rtt);
    EXPECT_LE(after->at - validated, 3 * rtt + kMediaInterval);
  }
  for (auto* h : {&sender, &media, &reader, &dgrams, &feedback, &routes}) h->abort();
  const std::uint8_t none = 0;
  link_host->close(0, std::span(&none, 0));
  sim.rt.advance(100ms);
}

// After a rebinding the host checks the new address with what the
// anti-amplification limit lets it send, then again with full-size probes.
// When the full-size ones are all lost, the check fails; the host must not
// end the session for that: it falls back and takes the viewer's address up
// again later, and the media flow on. Lossy both ways.
TEST(NatRebinding, FullSizeProbesLostAfterARebindingDoNotEndTheSession) {
  SimHost sim;
  const NatSession s = connect_behind_nat(sim);
  ASSERT_TRUE(s.link_host);
  kova_test::netsim::LinkParams lossy;
  lossy.loss = 0.05;
  sim.net.set_path(sim.host_addr, kOutside, lossy);
  MediaBothWays media(sim, s);

  sim.rt.advance(300ms);
  for (int i = 0; i < 3; ++i) {
    const SocketAddr now_at = sim.net.rebind(kInside);
    kova_test::netsim::LinkParams no_long = lossy;
    no_long.lose_from_bytes = 1200;
    sim.net.set_link(sim.host_addr, now_at, no_long);
    sim.net.set_link(now_at, sim.host_addr, lossy);
    sim.rt.advance(600ms);
    // Each full-size check of the new address (lost here) costs the viewer
    // a path response, which its stack counts in flight without a probe
    // timer: the checks given up are spaced out, not repeated every probe
    // timeout.
    EXPECT_LE(sim.net.counters(sim.host_addr, now_at).sent_full_size, 12u) << "rebinding " << i;
    sim.net.set_link(sim.host_addr, now_at, lossy);
    sim.rt.advance(900ms);
    ASSERT_FALSE(s.client->end().has_value()) << "rebinding " << i << ": " << s.client->end()->reason;
    EXPECT_EQ(s.link_host->route().remote, now_at) << "rebinding " << i;
    EXPECT_GT(media.since(sim.rt.clock().now() - 300ms), 30) << "rebinding " << i;
  }
  const std::uint8_t none = 0;
  s.link_host->close(0, std::span(&none, 0));
  sim.rt.advance(100ms);
}

// The viewer moves and then sends nothing of its own, only what its stack
// answers (acknowledgements, path responses), while its new address loses
// the host's long datagrams for a moment: the host's media and its
// full-size checks of the new address, which it gives up one after
// another. The NAT has closed the old address, so a host that went back
// there would never hear from the viewer again: it must stay with the new
// address, and the media must reach the viewer once long datagrams pass.
TEST(NatRebinding, SilentViewerKeepsTheHostOnItsNewAddressWhileChecksAreGivenUp) {
  constexpr std::size_t kLongMedia = 1000;
  for (const double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    SimHost sim;
    const NatSession s = connect_behind_nat(sim);
    ASSERT_TRUE(s.link_host);
    kova_test::netsim::LinkParams lossy;
    lossy.loss = loss;
    sim.net.set_path(sim.host_addr, kOutside, lossy);
    MediaBothWays media(sim, s);
    sim.rt.advance(300ms);

    media.stop = true;  // the viewer's own feedback ends here
    bool stop = false;
    auto host_media = sim.rt.spawn([](std::shared_ptr<Link> l, kova_rt::Clock* clock, bool* stop) -> Awaitable {
      while (!*stop) {
        (void)l->send_datagram(LinkBytes(kLongMedia, 0x33));
        co_await kova_rt::sleep_for(*clock, kMediaInterval);
      }
    }(s.link_host, &sim.rt.clock(), &stop));
    sim.rt.advance(100ms);
    const SocketAddr now_at = sim.net.rebind(kInside);
    kova_test::netsim::LinkParams no_long = lossy;
    no_long.lose_from_bytes = kLongMedia;
    sim.net.set_link(sim.host_addr, now_at, no_long);
    sim.net.set_link(now_at, sim.host_addr, lossy);
    sim.rt.advance(600ms);
    sim.net.set_link(sim.host_addr, now_at, lossy);
    sim.rt.advance(1500ms);

    EXPECT_FALSE(s.client->end().has_value()) << s.client->end()->reason;
    EXPECT_EQ(s.link_host->route().remote, now_at);
    EXPECT_GT(media.since(sim.rt.clock().now() - 300ms), 30);
    stop = true;
    host_media.abort();
    const std::uint8_t none = 0;
    s.link_host->close(0, std::span(&none, 0));
    sim.rt.advance(100ms);
  }
}

// A new address that loses every full-size datagram is not one QUIC can
// use: the host gives its full-size check up a few times, then lets it fail
// and ends the connection as the stack does.
TEST(NatRebinding, AddressLosingEveryFullSizeDatagramEndsTheConnection) {
  SimHost sim;
  const NatSession s = connect_behind_nat(sim);
  ASSERT_TRUE(s.link_host);
  MediaBothWays media(sim, s);
  sim.rt.advance(300ms);
  const SocketAddr now_at = sim.net.rebind(kInside);
  kova_test::netsim::LinkParams no_long;
  no_long.lose_from_bytes = 1200;
  sim.net.set_link(sim.host_addr, now_at, no_long);
  for (int i = 0; i < 100 && !s.client->end(); ++i) sim.rt.advance(100ms);
  ASSERT_TRUE(s.client->end().has_value());
  EXPECT_EQ(s.client->end()->code, 0x10u) << s.client->end()->reason;  // NO_VIABLE_PATH
}

// One datagram of the viewer's shows up from another address: a copy that
// someone on the way sends on from a third address just ahead of the
// original, or a NAT that moves to a new port for one datagram and back. The
// host starts to check that address and the viewer's next packet from its
// own address brings it back; the host stays up and so does the session,
// datagrams flowing both ways.
struct Detour {
  const char* name;
  bool copied;
};

class NatDetour : public ::testing::TestWithParam<Detour> {};

TEST_P(NatDetour, HostReturnsToTheViewersAddressAndTheSessionGoesOn) {
  SimHost sim;
  const NatSession s = connect_behind_nat(sim);
  ASSERT_TRUE(s.link_host);
  MediaBothWays media(sim, s);

  sim.rt.advance(300ms);
  if (GetParam().copied) {
    sim.net.copy_next_from(kInside, SocketAddr::v4(203, 0, 113, 9, 7000));
  } else {
    (void)sim.net.flip_next(kInside);
  }
  sim.rt.advance(700ms);

  EXPECT_FALSE(s.client->end().has_value());
  EXPECT_EQ(s.link_host->route().remote, kOutside);
  EXPECT_GT(media.since(sim.rt.clock().now() - 300ms), 30);
  const std::uint8_t none = 0;
  s.link_host->close(0, std::span(&none, 0));
  sim.rt.advance(100ms);
}

INSTANTIATE_TEST_SUITE_P(, NatDetour,
                         ::testing::Values(Detour{"CopyFromAThirdAddressAhead", true},
                                           Detour{"NewPortForOneDatagramAndBack", false}),
                         [](const ::testing::TestParamInfo<Detour>& i) { return std::string(i.param.name); });

// A short header from an address the host never sent to reaches the
// endpoint only when its connection ID belongs to a live connection: a
// spoofed or stale one is dropped and changes nothing.
TEST(NatRebinding, ShortHeaderFromNewAddressWithUnknownIdIsDropped) {
  SimHost sim;
  auto [client, link_host] = connect_behind_nat(sim);
  ASSERT_TRUE(link_host);
  // A stranger sends short headers with made-up connection IDs.
  auto& stranger = sim.net.bind(SocketAddr::v4(203, 0, 113, 5, 6000));
  std::vector<std::uint8_t> forged(120, 0x41);
  for (int i = 0; i < 5; ++i) {
    forged[3] = static_cast<std::uint8_t>(i);
    Transmit t{sim.host_addr, forged, Ecn::NotEct};
    (void)stranger.try_send(std::span(&t, 1));
  }
  sim.rt.advance(100ms);
  EXPECT_EQ(stranger.pending(), 0u);  // not even a stateless reset
  EXPECT_EQ(link_host->route().remote, kOutside);
  EXPECT_FALSE(client->end().has_value());
  const std::uint8_t none = 0;
  link_host->close(0, std::span(&none, 0));
  sim.rt.advance(100ms);
}

}  // namespace
}  // namespace kova_net::testing
