// Streams between our connections over the simulated network: priorities
// under a congested link, flow control, reset and stop, loss and reordering.
#include <array>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "kova_rt/task.hpp"
#include "quic/quic_fixture.hpp"

namespace kova_net::quic {
namespace {

using testing::connect;
using testing::HandPair;
using testing::QuicPair;
using Awaitable = boost::asio::awaitable<void>;

std::uint64_t fnv1a(std::span<const std::uint8_t> data, std::uint64_t h = 1469598103934665603ull) {
  for (auto b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Reads a stream to its end; the hash of what arrived and its length.
boost::asio::awaitable<std::pair<std::uint64_t, std::size_t>> drain(std::shared_ptr<Driver> d, StreamId id) {
  std::uint64_t h = 1469598103934665603ull;
  std::size_t total = 0;
  Bytes buf(16384);
  for (;;) {
    auto r = co_await d->read(id, buf);
    EXPECT_TRUE(r.has_value());
    if (!r) co_return std::pair{h, total};
    h = fnv1a(std::span(buf.data(), r->bytes), h);
    total += r->bytes;
    if (r->fin) co_return std::pair{h, total};
  }
}

struct ReadState {
  QuicPair* p;
  std::map<StreamId, std::int32_t> prio_of;
  std::map<StreamId, kova_rt::Instant> ended;
  std::map<StreamId, std::size_t> got;
  std::map<StreamId, std::uint64_t> hash;
  std::size_t other_equal_at_first_equal_end;
};

// Reads one stream to its end, noting when it ended and, for the first of
// the two equal-priority streams, how far the other had come by then.
Awaitable read_one(ReadState* st, StreamId sid) {
  Bytes buf(8192);
  std::uint64_t h = 1469598103934665603ull;
  for (;;) {
    auto r = co_await st->p->server->read(sid, buf);
    if (!r) co_return;
    h = fnv1a(std::span(buf.data(), r->bytes), h);
    st->got[sid] += r->bytes;
    if (r->fin) break;
  }
  st->hash[sid] = h;
  st->ended[sid] = st->p->rt.clock().now();
  if (st->prio_of[sid] == 5 && st->other_equal_at_first_equal_end == 0) {
    for (const auto& [other, prio] : st->prio_of) {
      if (prio == 5 && other != sid) st->other_equal_at_first_equal_end = st->got[other];
    }
  }
}

Awaitable write_and_finish(std::shared_ptr<Driver> d, StreamId id, const Bytes* data) {
  EXPECT_TRUE((co_await d->write_all(id, *data)).has_value());
  EXPECT_TRUE(d->finish(id).has_value());
}

Awaitable open_one(std::shared_ptr<Driver> d, bool* opened) {
  auto id = co_await d->open_stream(true, 0);
  EXPECT_TRUE(id.has_value());
  *opened = true;
}


// What the streams hold unacknowledged together stays within the
// connection's send window; acknowledgements make room again.
TEST(QuicStreams, SendWindowBoundsWhatAllStreamsHold) {
  QuicPair p;
  TransportConfig t = build_quic_transport_config(1200, false);
  t.send_window = 100'000;
  p.start(nullptr, t);
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c && s);
  // Nothing gets through, so nothing is acknowledged.
  kova_test::netsim::LinkParams cut;
  cut.loss = 1.0;
  p.net.set_path(p.client_addr, p.server_addr, cut);
  const Bytes a = pattern(80'000, 1), b = pattern(80'000, 2);
  StreamId ida = 0, idb = 0;
  p.run([&]() -> Awaitable {
    ida = *co_await p.client->open_stream(false, 0);
    idb = *co_await p.client->open_stream(false, 0);
    EXPECT_EQ((co_await p.client->write(ida, a)).value_or(0), 80'000u);
    EXPECT_EQ((co_await p.client->write(idb, b)).value_or(0), 20'000u);
  }());
  p.net.set_path(p.client_addr, p.server_addr, kova_test::netsim::LinkParams{});
  std::map<StreamId, std::pair<std::uint64_t, std::size_t>> got;
  p.run([&]() -> Awaitable {
    EXPECT_TRUE(p.client->finish(ida).has_value());
    EXPECT_TRUE((co_await p.client->write_all(idb, std::span(b).subspan(20'000))).has_value());
    EXPECT_TRUE(p.client->finish(idb).has_value());
    for (int i = 0; i < 2; ++i) {
      auto id = co_await p.server->accept_stream(false);
      if (!id) co_return;
      got[*id] = co_await drain(p.server, *id);
    }
  }());
  EXPECT_EQ(got[ida], std::make_pair(fnv1a(a), a.size()));
  EXPECT_EQ(got[idb], std::make_pair(fnv1a(b), b.size()));
}

// Bytes the peer acknowledged no longer count against the send window, also
// while the stream keeps them in a buffer it may still append to.
TEST(QuicStreams, AcknowledgedBytesLeaveTheSendWindow) {
  QuicPair p;
  TransportConfig t = build_quic_transport_config(1200, false);
  t.send_window = 100'000;
  p.start(nullptr, t);
  auto [c, s] = p.handshake();
  ASSERT_TRUE(c && s);
  const Bytes a = pattern(30'000, 1), b = pattern(90'000, 2);
  p.run([&]() -> Awaitable {
    const StreamId ida = *co_await p.client->open_stream(false, 0);
    EXPECT_EQ((co_await p.client->write(ida, a)).value_or(0), a.size());
    co_await p.client->settled(ida);
    const StreamId idb = *co_await p.client->open_stream(false, 0);
    EXPECT_EQ((co_await p.client->write(idb, b)).value_or(0), b.size());
  }());
}

TEST(QuicStreams, HigherPriorityFirstEqualPrioritiesInTurnBytesIntact) {
  QuicPair p;
  kova_test::netsim::LinkParams slow;
  slow.rate_bps = 4'000'000;
  slow.delay = std::chrono::milliseconds(20);
  p.net.set_path(p.client_addr, p.server_addr, slow);
  connect(p);

  const std::int32_t priorities[] = {0, 10, 5, 5};
  std::map<StreamId, std::int32_t> prio_of;
  std::map<StreamId, std::uint64_t> sent_hash;
  p.run([&]() -> Awaitable {
    std::uint32_t seed = 1;
    for (auto prio : priorities) {
      auto id = co_await p.client->open_stream(false, prio);
      Bytes data = pattern(150'000, seed++);
      sent_hash[*id] = fnv1a(data);
      EXPECT_EQ((co_await p.client->write(*id, data)).value_or(0), data.size());
      EXPECT_TRUE(p.client->finish(*id).has_value());
      prio_of[*id] = prio;
    }
  }());

  // Read every stream at once; note the virtual time at which each ended and
  // how far the other equal-priority stream had come by then.
  ReadState state{&p, prio_of, {}, {}, {}, 0};
  auto& ended = state.ended;
  auto& other_equal_at_first_equal_end = state.other_equal_at_first_equal_end;
  p.run([&]() -> Awaitable {
    std::vector<kova_rt::JoinHandle<void>> readers;
    for (std::size_t i = 0; i < 4; ++i) {
      auto id = co_await p.server->accept_stream(false);
      EXPECT_TRUE(id.has_value());
      const StreamId sid = *id;
      readers.push_back(kova_rt::spawn(p.rt.make_strand(), read_one(&state, sid), "reader"));
    }
    for (auto& r : readers) (void)co_await r.join();
  }());

  ASSERT_EQ(ended.size(), 4u);
  for (const auto& [id, h] : sent_hash) {
    EXPECT_EQ(state.got[id], 150'000u);
    EXPECT_EQ(state.hash[id], h) << "stream " << id;
  }
  auto by_prio = [&](std::int32_t prio) {
    kova_rt::Instant latest{};
    for (const auto& [id, t] : ended) {
      if (prio_of[id] == prio) latest = std::max(latest, t);
    }
    return latest;
  };
  auto earliest_of = [&](std::int32_t prio) {
    kova_rt::Instant first = kova_rt::Instant::max();
    for (const auto& [id, t] : ended) {
      if (prio_of[id] == prio) first = std::min(first, t);
    }
    return first;
  };
  EXPECT_LT(by_prio(10), earliest_of(5));
  EXPECT_LT(by_prio(5), earliest_of(0));
  // Equal priorities take turns: when one ends, the other is nearly done.
  EXPECT_GT(other_equal_at_first_equal_end, 150'000u * 8 / 10);
}

TEST(QuicStreams, BidirectionalBytesSurviveLossAndReordering) {
  QuicPair p;
  kova_test::netsim::LinkParams bad;
  bad.rate_bps = 20'000'000;
  bad.delay = std::chrono::milliseconds(15);
  bad.jitter = std::chrono::milliseconds(3);
  bad.loss = 0.05;
  bad.reorder = 0.1;
  bad.reorder_delay = std::chrono::milliseconds(8);
  p.net.set_path(p.client_addr, p.server_addr, bad);
  connect(p);

  const Bytes up = pattern(1'000'000, 11);
  const Bytes down = pattern(700'000, 12);
  std::uint64_t up_hash = 0, down_hash = 0;
  std::size_t up_len = 0, down_len = 0;
  p.run([&]() -> Awaitable {
    auto id = co_await p.client->open_stream(true, 0);
    EXPECT_TRUE(id.has_value());
    auto writer = kova_rt::spawn(p.rt.make_strand(), write_and_finish(p.client, *id, &up), "up");
    auto sid = co_await p.server->accept_stream(true);
    EXPECT_TRUE(sid.has_value());
    auto echo = kova_rt::spawn(p.rt.make_strand(), write_and_finish(p.server, *sid, &down), "down");
    std::tie(up_hash, up_len) = co_await drain(p.server, *sid);
    std::tie(down_hash, down_len) = co_await drain(p.client, *id);
    (void)co_await writer.join();
    (void)co_await echo.join();
  }());
  EXPECT_EQ(up_len, up.size());
  EXPECT_EQ(up_hash, fnv1a(up));
  EXPECT_EQ(down_len, down.size());
  EXPECT_EQ(down_hash, fnv1a(down));
  EXPECT_GT(p.net.counters(p.client_addr, p.server_addr).lost, 0u);
  // Lost packets that carried stream data are counted.
  EXPECT_GT(p.client->stats().lost_packets, 0u);
}

TEST(QuicStreams, ResetAndStopReachThePeerWithTheirCodes) {
  QuicPair p;
  connect(p);
  p.run([&]() -> Awaitable {
    // Reset: the reader sees the code.
    auto a = co_await p.client->open_stream(false, 0);
    Bytes some(1000, 1);
    EXPECT_TRUE((co_await p.client->write(*a, some)).has_value());
    auto a_in = co_await p.server->accept_stream(false);
    EXPECT_EQ(*a_in, *a);
    p.client->reset(*a, 3);
    Bytes buf(4096);
    for (;;) {
      auto r = co_await p.server->read(*a_in, buf);
      if (!r) {
        EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
        EXPECT_EQ(r.error().code, 3u);
        break;
      }
    }
    // A second reset, and a finish after it, are refused or ignored.
    p.client->reset(*a, 9);
    EXPECT_FALSE(p.client->finish(*a).has_value());

    // Stop: the writer learns that it must stop.
    auto b = co_await p.client->open_stream(true, 0);
    EXPECT_TRUE((co_await p.client->write(*b, some)).has_value());
    auto b_in = co_await p.server->accept_stream(true);
    p.server->stop(*b_in, 4);
    for (int i = 0; i < 100; ++i) {
      auto w = co_await p.client->write(*b, some);
      if (!w) {
        // The transport answers STOP_SENDING itself and does not hand its
        // code to the sender, so only the kind is known here.
        EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
        break;
      }
      co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::milliseconds(20));
      EXPECT_LT(i, 99) << "the stop never arrived";
    }
  }());
}

// Two connections without drivers or sockets: each write is handed to the
// other side at once, on a clock that moves only when told.
struct UnpluggedPair {
  kova_rt::Instant now{std::chrono::seconds(1)};
  std::unique_ptr<Connection> client, server;
  SocketAddr client_addr = SocketAddr::v4(10, 0, 0, 1, 50000);
  SocketAddr server_addr = SocketAddr::v4(10, 0, 0, 2, 4433);

  explicit UnpluggedPair(const TransportConfig& transport = build_quic_transport_config(1200, false)) {
    auto host = testing::new_identity();
    auto viewer = testing::new_identity();
    auto server_config = new_endpoint_config(tls::server_config(*host), transport);
    auto client_config = new_client_config(tls::client_config(*viewer, testing::pin(*host)), transport);
    client = std::move(*Connection::connect(*client_config, client_addr, server_addr, now));
    std::array<std::uint8_t, 2048> buf;
    const std::size_t n = client->write(buf, now);
    const std::span<const std::uint8_t> first(buf.data(), n);
    server = std::move(*Connection::accept(*server_config, server_addr, client_addr, first, now));
    server->receive(first, client_addr, now);
    for (int i = 0; i < 50 && !(client->is_established() && server->is_established()); ++i) pump();
  }

  // Moves everything both sides have to send, then a millisecond passes.
  void pump() {
    std::array<std::uint8_t, 2048> buf;
    for (bool moved = true; moved;) {
      moved = false;
      for (auto [from, to, addr] : {std::tuple{client.get(), server.get(), client_addr},
                                    std::tuple{server.get(), client.get(), server_addr}}) {
        from->handle_due(now);
        while (const std::size_t n = from->write(buf, now)) {
          to->receive(std::span(buf.data(), n), addr, now);
          moved = true;
        }
      }
    }
    now += std::chrono::milliseconds(1);
  }
};

// What arrives while a reader's buffer is lent is received straight into it,
// up to its size, and the rest stays for the next read; the bytes of a buffer
// taken back unread go back ahead of the rest. The stream comes out whole and
// in order either way.
TEST(QuicStreams, LentReadBuffersLoseNothing) {
  UnpluggedPair p;
  ASSERT_TRUE(p.client->is_established() && p.server->is_established());
  auto id = p.client->open_stream(false, 0);
  ASSERT_TRUE(id.has_value());
  const Bytes data = pattern(20000, 3);
  auto write_part = [&](std::size_t from, std::size_t to) {
    auto taken = p.client->stream_write(*id, std::span(data).subspan(from, to - from));
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(*taken, to - from);
    p.pump();
  };
  write_part(0, 1);
  auto in = p.server->accept_stream(false);
  ASSERT_TRUE(in.has_value());
  Bytes got;
  Bytes small(1000);
  auto read_all = [&] {
    for (;;) {
      auto r = p.server->stream_read(*in, small);
      if (!r) {
        EXPECT_EQ(r.error().kind, StreamError::Kind::WouldBlock);
        return;
      }
      got.insert(got.end(), small.begin(), small.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) return;
    }
  };
  read_all();

  // Taken back unread, with more buffered behind it.
  p.server->lend_read_buffer(*in, small);
  write_part(1, 3000);
  p.server->reclaim_lent(*in, small);
  EXPECT_FALSE(p.server->take_lent(*in, small).has_value());
  read_all();
  EXPECT_EQ(got.size(), 3000u);

  // Taken, with the rest buffered behind it.
  p.server->lend_read_buffer(*in, small);
  write_part(3000, 9000);
  auto lent = p.server->take_lent(*in, small);
  ASSERT_TRUE(lent.has_value());
  EXPECT_EQ(lent->bytes, small.size());
  EXPECT_FALSE(lent->fin);
  got.insert(got.end(), small.begin(), small.end());
  read_all();

  // A buffer lent while bytes wait is not used: they come first.
  write_part(9000, 12000);
  p.server->lend_read_buffer(*in, small);
  write_part(12000, 15000);
  EXPECT_FALSE(p.server->take_lent(*in, small).has_value());
  read_all();

  // The end of the stream with the last bytes, into a lent buffer.
  p.server->lend_read_buffer(*in, small);
  write_part(15000, 15500);
  ASSERT_TRUE(p.client->stream_finish(*id).has_value());
  p.pump();
  lent = p.server->take_lent(*in, small);
  ASSERT_TRUE(lent.has_value());
  EXPECT_EQ(lent->bytes, 500u);
  EXPECT_TRUE(lent->fin);
  got.insert(got.end(), small.begin(), small.begin() + 500);
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 15500));
}

// Bytes that reach us on a stream nobody reads to its end (the peer resets
// it, or we give it up) give their connection credit back, exactly once:
// many times the window abandoned this way leaves a following stream the
// whole window, and no more.
TEST(QuicStreams, AbandonedStreamsGiveTheirCreditBackOnce) {
  constexpr std::size_t kWindow = 64 * 1024;
  constexpr std::size_t kPart = kWindow / 2;
  TransportConfig t = build_quic_transport_config(1200, false);
  t.receive_window = kWindow;
  // The connection's window is the one that binds.
  t.stream_receive_window = 4 * kWindow;
  UnpluggedPair p(t);
  ASSERT_TRUE(p.client->is_established() && p.server->is_established());
  const Bytes part = pattern(kPart, 4);

  enum class End { PeerResets, PeerResetsIntoLentBuffer, PeerFinishesWeDrop, WeStop };
  struct Case {
    const char* name;
    bool bidi;
    bool ours_finished_first;  // so the stream ends with the peer's half
    End end;
  };
  const Case cases[] = {
      {"peer resets a one-way stream", false, false, End::PeerResets},
      {"peer resets a two-way stream", true, false, End::PeerResets},
      {"peer resets a two-way stream we finished", true, true, End::PeerResets},
      {"peer resets while a read buffer is lent", false, false, End::PeerResetsIntoLentBuffer},
      {"we drop a one-way stream the peer finished", false, false, End::PeerFinishesWeDrop},
      {"we drop a two-way stream both finished", true, true, End::PeerFinishesWeDrop},
      {"we stop a stream mid-transfer", false, false, End::WeStop},
  };
  Bytes lent(kWindow);
  Bytes buf(kWindow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three rounds abandon more than the window in all.
    for (int round = 0; round < 3; ++round) {
      auto id = p.client->open_stream(c.bidi, 0);
      ASSERT_TRUE(id.has_value());
      std::size_t sent = 0;
      auto send = [&](std::size_t n) {
        auto taken = p.client->stream_write(*id, std::span(part).subspan(sent, n));
        ASSERT_TRUE(taken.has_value());
        ASSERT_EQ(*taken, n);
        sent += n;
        p.pump();
      };
      send(1);
      auto in = p.server->accept_stream(c.bidi);
      ASSERT_EQ(in, id);
      if (c.ours_finished_first) {
        ASSERT_TRUE(p.server->stream_finish(*in).has_value());
        p.pump();
      }
      if (c.end == End::PeerResetsIntoLentBuffer) {
        auto r = p.server->stream_read(*in, buf);
        ASSERT_TRUE(r.has_value());
        p.server->lend_read_buffer(*in, lent);
      }
      send(kPart - 1);
      if (c.end == End::PeerFinishesWeDrop) {
        ASSERT_TRUE(p.client->stream_finish(*id).has_value());
        p.pump();
      }
      // All of it arrived: the window had room for it.
      ASSERT_TRUE(p.client->stream_settled(*id));
      if (c.end == End::PeerResets || c.end == End::PeerResetsIntoLentBuffer) {
        p.client->stream_reset(*id, 7);
        p.pump();
        EXPECT_FALSE(p.server->take_lent(*in, lent).has_value());
        auto r = p.server->stream_read(*in, buf);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
      }
      // As our stream halves do when they go: the receive half stops unless
      // it read the end, the send half finishes, then the stream is let go.
      p.server->stream_stop(*in, 0);
      if (c.bidi && !c.ours_finished_first) {
        ASSERT_TRUE(p.server->stream_finish(*in).has_value());
      }
      p.server->release_stream(*in);
      p.pump();
      if (c.end == End::WeStop) {
        // The transport answers the stop with a reset.
        EXPECT_FALSE(p.client->stream_write(*id, part).has_value());
      }
      if (c.bidi) {
        auto r = p.client->stream_read(*id, buf);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->fin);
      }
      p.client->release_stream(*id);
      p.pump();
    }
  }

  // A following stream gets the whole window while nothing is read: at
  // least the half the transport waits for before it tells the peer, at
  // most all of it.
  const Bytes data = pattern(3 * kWindow, 5);
  auto id = p.client->open_stream(false, 0);
  ASSERT_TRUE(id.has_value());
  auto taken = p.client->stream_write(*id, data);
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(*taken, data.size());
  ASSERT_TRUE(p.client->stream_finish(*id).has_value());
  p.pump();
  auto in = p.server->accept_stream(false);
  ASSERT_TRUE(in.has_value());
  Bytes all(4 * kWindow);
  auto first = p.server->stream_read(*in, all);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->bytes, kWindow / 2);
  EXPECT_LE(first->bytes, kWindow);
  // Reading gives credit as it goes, to the end of the stream.
  Bytes got(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first->bytes));
  for (int i = 0; i < 1000 && got.size() < data.size(); ++i) {
    p.pump();
    auto r = p.server->stream_read(*in, all);
    if (!r) {
      ASSERT_EQ(r.error().kind, StreamError::Kind::WouldBlock);
      continue;
    }
    EXPECT_LE(r->bytes, kWindow);
    got.insert(got.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(r->bytes));
  }
  EXPECT_EQ(got, data);
}

TEST(QuicStreams, PeerStreamLimitWaitsForCredit) {
  QuicPair p;
  connect(p);
  bool opened_257th = false;
  p.run([&]() -> Awaitable {
    std::vector<StreamId> ids;
    for (int i = 0; i < 256; ++i) {
      auto id = co_await p.client->open_stream(true, 0);
      EXPECT_TRUE(id.has_value());
      ids.push_back(*id);
    }
    auto extra = kova_rt::spawn(p.rt.make_strand(), open_one(p.client, &opened_257th), "257th");
    co_await kova_rt::sleep_for(p.rt.clock(), std::chrono::seconds(1));
    EXPECT_FALSE(opened_257th);
    // One stream ends both ways; its credit goes back to the client.
    const Bytes one{42};
    EXPECT_TRUE((co_await p.client->write(ids[0], one)).has_value());
    EXPECT_TRUE(p.client->finish(ids[0]).has_value());
    auto in = co_await p.server->accept_stream(true);
    (void)co_await drain(p.server, *in);
    EXPECT_TRUE(p.server->finish(*in).has_value());
    (void)co_await drain(p.client, ids[0]);
    (void)co_await extra.join();
  }());
  EXPECT_TRUE(opened_257th);
}

// A yielding stream (a download beside media) leaves the transport no more
// than its unsent limit, however long the congestion window stays shut, so
// a window that opens again finds no burst waiting. A blocked writer comes
// back at once when the limit is raised, and once half of it has gone when
// the window opens. Its packets, and only its, count as yielding bytes.
TEST(QuicStreams, AYieldingStreamKeepsItsUnsentLimitAndIsCountedApart) {
  HandPair p;
  std::array<std::uint8_t, 2048> buf;
  Bytes got(1 << 20);
  // The viewer takes every packet and reads what arrived; its
  // acknowledgements come back only when carried, so the host's window
  // closes meanwhile.
  auto deliver = [&] {
    while (const std::size_t n = p.server->write(buf, p.now)) {
      p.client->receive(std::span(buf.data(), n), p.server_addr, p.now);
    }
  };
  auto read_all = [&](StreamId id) {
    std::size_t total = 0;
    while (auto r = p.client->stream_read(id, got)) {
      if (r->bytes == 0) break;
      total += r->bytes;
    }
    return total;
  };
  auto writable = [&] { return (p.server->take_wakes() & kWakeStreamsWritable) != 0; };

  const Bytes plain = pattern(10'000, 4);
  const StreamId other = *p.server->open_stream(false, 0);
  ASSERT_EQ(p.server->stream_write(other, plain).value_or(0), plain.size());
  const std::uint64_t sent_before = p.server->stats().sent_bytes;
  deliver();
  EXPECT_GT(p.server->stats().sent_bytes, sent_before + plain.size());
  EXPECT_EQ(p.server->stats().yielding_sent_bytes, 0u);
  p.carry();

  constexpr std::uint64_t kLimit = 20'000;
  const StreamId id = *p.server->open_stream(false, 0);
  p.server->stream_yield(id, kLimit);
  const Bytes data = pattern(4 << 20, 3);
  std::size_t taken = 0, received = 0;
  auto write = [&] {
    auto n = p.server->stream_write(id, std::span(data).subspan(taken));
    if (!n) EXPECT_EQ(n.error().kind, StreamError::Kind::WouldBlock);
    taken += n.value_or(0);
    return n.value_or(0);
  };
  int quiet = 0;
  for (int round = 0; round < 2000 && quiet < 20; ++round) {
    p.now += std::chrono::milliseconds(1);
    p.server->handle_due(p.now);
    const std::size_t n = write();
    EXPECT_LE(n, kLimit);
    deliver();
    const std::size_t more = read_all(id);
    received += more;
    quiet = n > 0 || more > 0 ? 0 : quiet + 1;
  }
  ASSERT_EQ(quiet, 20) << "the window never closed";
  EXPECT_LT(taken, std::size_t{1} << 20);
  EXPECT_EQ(taken - received, kLimit);
  const Stats counted = p.server->stats();
  EXPECT_GE(counted.yielding_sent_bytes, received);
  EXPECT_LE(counted.yielding_sent_bytes, counted.sent_bytes - sent_before);

  // Raised while its writer waits: woken at once, it may add the difference.
  (void)writable();
  p.server->stream_yield(id, 2 * kLimit);
  EXPECT_TRUE(writable());
  EXPECT_EQ(write(), kLimit);
  EXPECT_EQ(write(), 0u);
  // The acknowledgements open the window: the stream drains, and the writer
  // is woken by that alone.
  p.write_all(*p.client, *p.server, p.client_addr);
  (void)writable();
  deliver();
  received += read_all(id);
  EXPECT_GE(received + kLimit, taken);
  EXPECT_TRUE(writable());
}
}  // namespace
}  // namespace kova_net::quic
