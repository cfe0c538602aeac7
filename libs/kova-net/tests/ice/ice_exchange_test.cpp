// Two of our agents, each behind its own path socket, check each other over
// a lossy, reordering in-memory network on the manual clock until the pair
// is nominated, size-probed and registered with the path table.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fakes/fake_udp_io.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::FakeUdpIo;

// Runs two complete ICE endpoints against each other in one thread, with fake sockets and a clock
// that moves only when told to. A Side joins an agent, its handle and a path socket; Network takes
// what one fake socket sent and puts it into the other, with seeded loss and delay. Each round
// lets both agents act, moves the datagrams, drains both sockets and then advances the clock by 10
// ms. Credentials and candidates must be exchanged through learn() before the rounds start.
struct Side {
  Side(const char* local, char tag, bool controlling, std::uint64_t tie, kova_rt::ManualClock& clock) {
    auto u = std::make_unique<FakeUdpIo>(*SocketAddr::parse(local));
    // The raw pointer is taken before the move, because the socket owns the fake from then on. It
    // stays usable only as long as sock lives.
    io = u.get();
    sock = PathSocket::create(std::move(u), &clock);
    auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
    // The receiver is stored so that it lives as long as the side.
    events.push_back(std::move(rx));
    conn = sock->table().register_conn(std::move(tx), true).id;
    // The tag makes fixed credentials of valid length: 'h' gives eight and twenty-four letters h.
    // The numbers derived from tie do not overlap between the sides either: 100 to 102 and 200 to
    // 202.
    creds = IceCredentials{std::string(8, tag), std::string(24, tag)};
    IceAgent agent(creds, tie, controlling, {}, tie + 1);
    host = IceCandidate::new_local(CandidateKind::Host, io->local_addr(), 0);
    agent.add_local_candidate(host);
    handle = std::make_shared<IceAgentHandle>(std::move(agent), sock, conn, tie + 2);
    // The handle is registered both for this connection's id and with the table as a whole, which
    // needs the id from register_conn above.
    sock->table().set_sink(conn, handle);
    sock->table().add_sink(handle);
  }

  // What the signalling exchange tells this side about `other`.
  void learn(const Side& other, Instant now) {
    std::vector<ProbeTransmit> out;
    // Credentials go in before candidates, within one with() call. The resulting transmits are
    // only collected there and are sent once the callback has returned.
    handle->with([&](IceHandleState& s) {
      ice::apply_remote_credentials(s, other.creds, now);
      ice::apply_remote_candidates(s, std::span(&other.host, 1), now);
      out = s.take_transmits();
    });
    handle->send(out);
  }

  void tick(Instant now) {
    std::vector<ProbeTransmit> out;
    handle->with([&](IceHandleState& s) {
      s.agent.handle_timeout(now);
      out = s.take_transmits();
    });
    handle->send(out);
  }

  // The datagrams' contents are thrown away; polling matters because it is how arrived checks and
  // answers get to the handle. It repeats until the socket reports an error or nothing more.
  void drain_socket() {
    std::vector<Bytes> bufs(16, Bytes(2048));
    std::vector<RecvSlot> slots(16);
    for (std::size_t i = 0; i < 16; ++i) slots[i].buf = bufs[i];
    for (;;) {
      auto r = sock->poll_recv(slots);
      if (!r || *r == 0) return;
    }
  }

  FakeUdpIo* io = nullptr;
  std::shared_ptr<PathSocket> sock;
  std::vector<kova_rt::broadcast::Receiver<LinkEvent>> events;
  ConnId conn = 0;
  IceCredentials creds;
  IceCandidate host;
  std::shared_ptr<IceAgentHandle> handle;
};

// Moves datagrams between the two sockets, losing and reordering some.
class Network {
 public:
  Network(double loss, bool reorder, std::uint32_t seed) : loss_(loss), reorder_(reorder), rng_(seed) {}

  void carry(Side& from, Side& to) {
    for (auto& d : from.io->take_sent()) {
      // Datagrams for other addresses are discarded before the loss draw, so they do not use up
      // random numbers.
      if (!(d.peer == to.io->local_addr())) continue;
      if (std::bernoulli_distribution(loss_)(rng_)) continue;
      // The held entry points at the receiving side, so both sides must stay in place while the
      // network holds datagrams.
      held_.push_back({&to, from.io->local_addr(), std::move(d.bytes)});
    }
  }

  // Delivers what is held; with reordering, in a shuffled order and with
  // some datagrams kept back for a later round.
  void deliver() {
    if (reorder_) std::shuffle(held_.begin(), held_.end(), rng_);
    std::vector<Held> later;
    for (auto& h : held_) {
      // A datagram kept back faces this draw again in the next round but not the loss draw: 30%
      // wait at least one round, 9% at least two. Without reordering nothing is drawn and all of
      // it arrives in sending order.
      if (reorder_ && std::bernoulli_distribution(0.3)(rng_)) {
        later.push_back(std::move(h));
        continue;
      }
      h.to->io->arrive(h.from, std::move(h.bytes));
    }
    held_ = std::move(later);
  }

 private:
  struct Held {
    Side* to;
    SocketAddr from;
    Bytes bytes;
  };
  double loss_;
  bool reorder_;
  std::mt19937 rng_;
  std::vector<Held> held_;
};

TEST(IceExchange, TwoAgentsNominateAPairOverALossyNetwork) {
  struct Case {
    double loss;
    bool reorder;
    std::uint32_t seed;
  };
  // Loss applies to each direction separately, so at 0.4 a request and its answer both get through
  // only 0.6 * 0.6 = 36% of the time, and the agents have to retransmit.
  const Case cases[] = {{0.0, false, 1}, {0.25, true, 2}, {0.25, true, 3}, {0.4, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loss " << c.loss << " seed " << c.seed);
    kova_rt::ManualClock clock;
    // The host's agent stays controlled; the viewer's controls.
    Side host("10.0.0.1:4433", 'h', false, 100, clock);
    Side viewer("10.0.0.2:5555", 'v', true, 200, clock);
    Network net(c.loss, c.reorder, c.seed);
    host.learn(viewer, clock.now());
    viewer.learn(host, clock.now());

    bool done = false;
    for (int i = 0; i < 2000 && !done; ++i) {  // 20 s at most
      host.tick(clock.now());
      viewer.tick(clock.now());
      net.carry(host, viewer);
      net.carry(viewer, host);
      net.deliver();
      host.drain_socket();
      viewer.drain_socket();
      clock.advance(10ms);
      // Selection alone is not enough for the host: it must also have an answered size probe,
      // since the checks after the loop look at the probe records.
      done = host.handle->with([&](IceHandleState& s) {
        return s.agent.selected() == viewer.io->local_addr() &&
               ice::largest_answered_probe(s, PathAddr::to(viewer.io->local_addr())) > 0;
      }) && viewer.handle->with([&](IceHandleState& s) { return s.agent.selected() == host.io->local_addr(); });
    }
    ASSERT_TRUE(done);
    const PathAddr to_viewer = PathAddr::to(viewer.io->local_addr());
    host.handle->with([&](IceHandleState& s) {
      EXPECT_EQ(s.agent.role(), IceRole::Controlled);
      EXPECT_EQ(s.agent.state(), IceConnectionState::Connected);
      EXPECT_TRUE(s.seen.contains(to_viewer));
      auto rec = s.probes.records.find(to_viewer);
      // A failed ASSERT leaves only this lambda, which is enough to keep the end iterator from
      // being dereferenced below.
      ASSERT_NE(rec, s.probes.records.end());
      EXPECT_TRUE(rec->second.rtt.has_value());
      EXPECT_TRUE(s.probes.size_probed.contains(to_viewer));
      EXPECT_NE(std::find(s.events.begin(), s.events.end(),
                          IceHandleEvent{IceHandleEvent::Kind::Selected, to_viewer}),
                s.events.end());
    });
    viewer.handle->with(
        [&](IceHandleState& s) { EXPECT_EQ(s.agent.selected(), host.io->local_addr()); });

    // The viewer's address now reaches the host's connection under its alias.
    host.io->arrive(viewer.io->local_addr(), Bytes{0x40, 1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<Bytes> bufs(4, Bytes(2048));
    std::vector<RecvSlot> slots(4);
    for (std::size_t i = 0; i < 4; ++i) slots[i].buf = bufs[i];
    auto r = host.sock->poll_recv(slots);
    ASSERT_TRUE(r);
    // The last round drained the socket, so the datagram just injected is the only one. Its first
    // byte, 0x40, has a high bit that is zero in STUN messages, so it is passed on as data.
    ASSERT_EQ(*r, 1u);
    EXPECT_TRUE(is_alias_range(slots[0].src));
  }
}

}  // namespace
}  // namespace kova_net
