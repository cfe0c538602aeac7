// The units a connection holds beside the QUIC stack, on plain values: the
// stream table, the datagram queue with its pacing, the closing state and
// the path keeper.
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "quic/closing_state.hpp"
#include "quic/datagram_queue.hpp"
#include "quic/path_keeper.hpp"
#include "quic/stream_table.hpp"

namespace kova_net::quic::detail {
namespace {

Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// --- stream table ------------------------------------------------------------------

// The stack is handed the unsent bytes from where it left off, across chunk
// boundaries, and a chunk goes only once acknowledged and full (the stack
// may still point into the last one while more is appended).
TEST(QuicStreamTable, SendBufferHandsOutUnsentBytesAndFreesAcknowledgedChunks) {
  Stream st;
  const Bytes data = counting(kChunk + 100);
  st.append(data);
  EXPECT_EQ(st.room(), kStreamSendBuffer - data.size());
  st.took(kChunk - 10, false);
  std::span<const std::uint8_t> runs[4];
  bool all = false;
  ASSERT_EQ(st.unsent(runs, all), 2u);
  EXPECT_TRUE(all);
  EXPECT_EQ(runs[0].size(), 10u);
  EXPECT_EQ(runs[0][0], data[kChunk - 10]);
  EXPECT_EQ(runs[1].size(), 100u);
  EXPECT_EQ(runs[1][0], data[kChunk]);
  // Fewer runs than chunks: not all of it.
  st.took(10, false);
  st.append(counting(3 * kChunk));
  ASSERT_EQ(st.unsent(std::span(runs, 2), all), 2u);
  EXPECT_FALSE(all);

  st.acknowledged(kChunk + 50);
  EXPECT_EQ(st.chunk_base, kChunk);  // the first chunk went, the partly acknowledged one stays
  EXPECT_EQ(st.held(), st.buffered_end - (kChunk + 50));
  st.took(st.buffered_end - st.sent, true);
  st.fin_requested = true;
  EXPECT_TRUE(st.fin_sent);
  st.acknowledged(st.buffered_end);
  EXPECT_TRUE(st.chunks.empty());  // a finished stream keeps nothing
  EXPECT_EQ(st.held(), 0u);
}

TEST(QuicStreamTable, HeldBytesCountOnlyStreamsThatCanStillBeAcknowledged) {
  StreamTable t;
  for (StreamId id : {0, 4, 8}) {
    Stream st;
    st.id = id;
    ASSERT_NE(t.add(std::move(st)), nullptr);
    t.find(id)->append(counting(1000));
  }
  EXPECT_EQ(t.add(Stream{}), nullptr);  // ID 0 is taken
  t.find(0)->acknowledged(400);
  EXPECT_EQ(t.held(), 600u + 1000 + 1000);
  t.find(4)->stopped = 7;
  t.find(8)->closed = true;
  EXPECT_EQ(t.held(), 600u);
  t.erase(0);
  EXPECT_EQ(t.find(0), nullptr);
  EXPECT_EQ(t.held(), 0u);
}

// Arriving bytes go straight into a waiting reader's buffer; what does not
// fit is buffered behind them, and a reader that gives its buffer up gets
// its bytes back in front of those.
TEST(QuicStreamTable, ReceiveFillsTheLentBufferThenBuffersBehindIt) {
  Stream st;
  Bytes lent(10);
  ASSERT_TRUE(st.lend(lent));
  EXPECT_FALSE(st.lend(lent));  // one at a time
  const Bytes data = counting(25);
  st.deliver(std::span(data).first(4), false);
  st.deliver(std::span(data).subspan(4), true);
  EXPECT_EQ(st.unread(), 25u);
  EXPECT_EQ(Bytes(lent.begin(), lent.end()), Bytes(data.begin(), data.begin() + 10));

  Stream back = st;
  back.reclaim_lent(lent);
  Bytes out(64);
  ASSERT_EQ(back.read(out), 25u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 25), data);
  EXPECT_TRUE(back.read_to_end());

  Bytes other(10);
  EXPECT_EQ(st.take_lent(other), std::nullopt);  // not the buffer lent
  EXPECT_EQ(st.take_lent(lent), std::optional<std::size_t>(10));
  EXPECT_FALSE(st.read_to_end());  // 15 bytes still buffered
  EXPECT_EQ(st.read(out), 15u);
  EXPECT_TRUE(st.read_to_end());

  // Reset: nothing lent is handed out, and nothing is lent while buffered.
  Stream reset;
  ASSERT_TRUE(reset.lend(lent));
  reset.deliver(std::span(data).first(3), false);
  reset.reset = 1;
  EXPECT_EQ(reset.drop_unread(), 3u);
  EXPECT_EQ(reset.take_lent(lent), std::optional<std::size_t>(0));
  Stream buffered;
  buffered.deliver(data, false);
  EXPECT_FALSE(buffered.lend(lent));
}

// Higher priorities go first; equal ones take turns packet by packet; a
// stream with nothing to send or blocked by flow control waits outside.
TEST(QuicStreamTable, SchedulerServesByPriorityAndRotatesEqualOnes) {
  StreamTable t;
  for (auto [id, prio] : {std::pair<StreamId, int>{0, 1}, {4, 5}, {8, 1}, {12, 1}}) {
    Stream st;
    st.id = id;
    st.priority = prio;
    t.add(std::move(st));
    t.find(id)->append(counting(10));
    t.schedule(*t.find(id));
  }
  t.find(12)->flow_blocked = true;
  t.unschedule(*t.find(12));
  t.schedule(*t.find(12));  // blocked: stays out
  std::vector<StreamId> order;
  while (Stream* st = t.next_ready()) {
    order.push_back(st->id);
    if (order.size() == 1 || order.size() == 4) st->took(10, false);  // sent all
    t.rotate(*st);
    if (order.size() == 8) break;
  }
  EXPECT_EQ(order, (std::vector<StreamId>{4, 0, 8, 0, 8, 8, 8, 8}));
  t.clear_schedule();
  EXPECT_TRUE(t.nothing_ready());
  EXPECT_FALSE(t.find(8)->queued);

  t.incoming(3, false);
  t.incoming(1, true);
  EXPECT_EQ(t.accept(false), std::optional<StreamId>(3));
  EXPECT_EQ(t.accept(false), std::nullopt);
  EXPECT_EQ(t.accept(true), std::optional<StreamId>(1));
}

// The peer's unidirectional streams beyond the configured count open at once
// are refused; one that closes gives its place back.
TEST(QuicStreamTable, PeerStreamsBeyondTheCountAreRefused) {
  StreamTable t;
  EXPECT_TRUE(t.peer_uni_opened(3, 2));
  EXPECT_TRUE(t.peer_uni_opened(7, 2));
  EXPECT_FALSE(t.has_excess());
  EXPECT_FALSE(t.peer_uni_opened(11, 2));
  t.peer_uni_closed();  // 11 closes once refused
  t.peer_uni_closed();  // and 3
  EXPECT_TRUE(t.peer_uni_opened(15, 2));
  EXPECT_TRUE(t.has_excess());
  EXPECT_EQ(t.take_excess(), std::vector<StreamId>{11});
  EXPECT_FALSE(t.has_excess());
}

// --- datagram queue ------------------------------------------------------------------

TEST(QuicDatagramQueue, BothDirectionsAreBoundedInBytes) {
  DatagramQueue q(100, 50);
  EXPECT_TRUE(q.push(counting(60)));
  EXPECT_FALSE(q.push(counting(41)));
  EXPECT_EQ(q.send_free(), 40u);
  EXPECT_EQ(q.front_id(), 0u);
  q.sent_front();
  EXPECT_EQ(q.front_id(), 1u);
  EXPECT_EQ(q.send_free(), 100u);
  EXPECT_TRUE(q.push(counting(100)));
  q.clear_out();
  EXPECT_TRUE(q.empty());

  EXPECT_TRUE(q.received(counting(30)));
  EXPECT_FALSE(q.received(counting(21)));  // the newest is dropped
  EXPECT_TRUE(q.received(counting(20)));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.take()->size(), 30u);
  EXPECT_EQ(q.take()->size(), 20u);
  EXPECT_EQ(q.take(), std::nullopt);
}

// A datagram-only flight always has a retransmittable frame among it, so
// the stack's probe timer covers it: one rides along when the timer is not
// armed, and the packet that closes the window carries one, after which
// datagrams wait until the flight shrinks below it (or stream data, which
// the timer covers, goes after it).
TEST(QuicDatagramQueue, ProbeFramesCoverDatagramOnlyFlights) {
  using F = DatagramQueue::Flight;
  struct Step {
    F flight;
    bool go, probe;
  };
  DatagramQueue q(10'000, 10'000);
  const Step steps[] = {
      {{0, 12'000, 1200, false}, true, false},      // nothing in flight
      {{1200, 12'000, 1200, false}, true, true},    // no timer: a frame rides along
      {{2400, 12'000, 1200, false}, true, false},   // one is queued already
  };
  for (const Step& s : steps) {
    const auto d = q.before_datagram(s.flight);
    EXPECT_EQ(d.go, s.go);
    EXPECT_EQ(d.probe, s.probe);
  }
  EXPECT_FALSE(q.after_packet());  // the frame went; no hold
  EXPECT_FALSE(q.probe_pending());

  // The window is about to close: the frame goes, datagrams wait after it.
  auto d = q.before_datagram({10'800, 12'000, 1200, true});
  EXPECT_FALSE(d.go);
  EXPECT_TRUE(d.probe);
  ASSERT_TRUE(q.after_packet());
  q.hold_from(11'000);
  EXPECT_TRUE(q.holding());
  EXPECT_FALSE(q.before_datagram({11'000, 12'000, 1200, true}).go);
  EXPECT_TRUE(q.before_datagram({9'000, 12'000, 1200, true}).go);  // shrank below the mark
  EXPECT_FALSE(q.holding());
  q.hold_from(0);  // a mark of nothing still holds
  EXPECT_TRUE(q.holding());
  q.release_hold();
  EXPECT_TRUE(q.before_datagram({5'000, 12'000, 1200, true}).go);
}

// The last queued datagram before a pause is followed by a frame the timer
// covers, unless one went after it already or the producer refilled the
// queue in time.
TEST(QuicDatagramQueue, PauseAfterUncoveredDatagramsAsksForAProbe) {
  DatagramQueue q(10'000, 10'000);
  ASSERT_TRUE(q.push(counting(10)));
  q.sent_front();
  ASSERT_TRUE(q.push(counting(10)));  // refilled before the next packet
  EXPECT_FALSE(q.pause_uncovered());
  q.sent_front();
  EXPECT_TRUE(q.pause_uncovered());
  EXPECT_FALSE(q.pause_uncovered());  // asked once per pause

  ASSERT_TRUE(q.push(counting(10)));
  q.sent_front();
  q.probe_queued();  // covered
  EXPECT_FALSE(q.pause_uncovered());
}

// A full window with nothing the probe timer covers is stuck; any shrinking
// of the flight is progress. Stuck for the idle timeout, the connection ends.
TEST(QuicDatagramQueue, StuckWatchSeesAFullWindowWithoutTimer) {
  using F = DatagramQueue::Flight;
  StuckWatch w(1'000);
  w.look(F{12'000, 12'000, 1200, false}, false, 5);  // before the handshake: never
  EXPECT_FALSE(w.stuck());
  w.look(F{12'000, 12'000, 1200, true}, true, 5);  // the timer covers it
  EXPECT_FALSE(w.stuck());
  w.look(F{12'000, 12'000, 1200, false}, true, 10);
  w.look(F{12'000, 12'000, 1200, false}, true, 20);
  EXPECT_EQ(w.deadline(), 1'010u);  // counted from the first look
  w.look(F{13'000, 12'000, 1200, false}, true, 30);  // shrunken window, same stall
  EXPECT_EQ(w.deadline(), 1'010u);
  w.look(F{12'500, 12'000, 1200, false}, true, 40);  // bytes acknowledged or lost: progress
  EXPECT_EQ(w.deadline(), 1'040u);
  w.look(F{6'000, 12'000, 1200, false}, true, 50);
  EXPECT_EQ(w.deadline(), UINT64_MAX);

  EXPECT_EQ(w.take_due(), std::nullopt);
  w.look_later(60);
  w.look_later(70);
  EXPECT_EQ(w.take_due(), std::optional<std::uint64_t>(70));
  EXPECT_EQ(w.take_due(), std::nullopt);
}

// --- closing state -----------------------------------------------------------------------

// A long-header packet of `type` (0 Initial, 2 Handshake) with `payload`
// bytes, as the stack coalesces them, in `version` (whose type bits version
// 2 and its draft rotate by one).
Bytes long_packet(int type, std::size_t payload, std::uint32_t version = 1) {
  const bool v2 = version == 0x709a50c4 || version == 0x6b3343cf;
  const int bits = v2 ? (type + 1) & 3 : type;
  Bytes p{static_cast<std::uint8_t>(0xc0 | (bits << 4)),
          static_cast<std::uint8_t>(version >> 24),
          static_cast<std::uint8_t>(version >> 16),
          static_cast<std::uint8_t>(version >> 8),
          static_cast<std::uint8_t>(version),
          2,
          0xaa,
          0xbb,
          1,
          0xcc};
  if (type == 0) p.push_back(0);  // no token
  p.push_back(static_cast<std::uint8_t>(0x40 | (payload >> 8)));
  p.push_back(static_cast<std::uint8_t>(payload & 0xff));
  p.resize(p.size() + payload, 0x5a);
  return p;
}

TEST(QuicClosingState, CloseGoesOnePacketLevelPerDatagramAndAgainForThePeer) {
  ClosingState c;
  EXPECT_TRUE(c.end(ConnectionEnd{ConnectionEnd::Kind::LocalClose, 0, {}, false}));
  EXPECT_FALSE(c.end(ConnectionEnd{ConnectionEnd::Kind::IdleTimeout, 0, "idle timeout", false}));
  EXPECT_EQ(c.ended()->kind, ConnectionEnd::Kind::LocalClose);  // the first reason stands

  const std::uint8_t reason[] = {'b', 'y', 'e'};
  ngtcp2_connection_close_error& e = c.owe_close();
  const auto kept = c.keep_reason(reason);
  EXPECT_NE(kept.data(), reason);  // kept here until written
  e.error_code = 7;
  EXPECT_TRUE(c.has_more());
  ASSERT_NE(c.take_owed(), nullptr);
  EXPECT_EQ(c.take_owed(), nullptr);

  const Bytes initial = long_packet(0, 40), handshake = long_packet(2, 30);
  Bytes both = initial;
  both.insert(both.end(), handshake.begin(), handshake.end());
  c.written(both, 1'000, 100);
  EXPECT_EQ(c.closing_until(), 1'300u);
  EXPECT_EQ(c.next(initial.size() - 1), std::nullopt);  // does not fit: waits
  auto first = c.next(2048);
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->begin(), first->end()), initial);
  auto second = c.next(2048);
  ASSERT_TRUE(second);
  EXPECT_EQ(Bytes(second->begin(), second->end()), handshake);
  EXPECT_EQ(c.next(2048), std::nullopt);
  EXPECT_FALSE(c.has_more());
  EXPECT_FALSE(c.done(1'299));
  EXPECT_TRUE(c.done(1'300));

  c.peer_packet();  // the peer had not heard it: all of it again
  EXPECT_TRUE(c.has_more());
  EXPECT_EQ(c.next(2048)->size(), initial.size());
  EXPECT_EQ(c.next(2048)->size(), handshake.size());
  EXPECT_FALSE(c.has_more());
}

// A close before the handshake is confirmed leaves as whole packets whatever
// version the connection speaks: read with version 1's types, a version-2
// Initial looks like 0-RTT, whose header has no token length, and the
// datagram was cut into two pieces that are no packets at all. A version
// whose types are unknown is never cut.
TEST(QuicClosingState, CoalescedPacketsSplitByTheirVersionsTypes) {
  struct Row {
    const char* name;
    std::vector<Bytes> packets;
    bool whole;  // kept as one piece
  };
  const Row rows[] = {
      {"v1", {long_packet(0, 40), long_packet(2, 30)}, false},
      {"draft-29", {long_packet(0, 40, 0xff00001d), long_packet(2, 30, 0xff00001d)}, false},
      {"v2 draft", {long_packet(0, 40, 0x709a50c4), long_packet(2, 30, 0x709a50c4)}, false},
      {"v2", {long_packet(0, 40, 0x6b3343cf), long_packet(2, 30, 0x6b3343cf)}, false},
      {"v1 and a short header", {long_packet(0, 40), Bytes{0x40, 1, 2, 3, 4, 5}}, false},
      {"an unknown version", {long_packet(0, 40, 0x1a2a3a4a), long_packet(2, 30, 0x1a2a3a4a)}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes datagram;
    for (const auto& p : row.packets) datagram.insert(datagram.end(), p.begin(), p.end());
    std::vector<Bytes> parts;
    for (auto part : split_coalesced(datagram)) parts.emplace_back(part.begin(), part.end());
    EXPECT_EQ(parts, row.whole ? std::vector<Bytes>{datagram} : row.packets);
  }
}

// --- path keeper ----------------------------------------------------------------------------

constexpr Tstamp kPto = 1'000'000;  // 1 ms
const SocketAddr kA = SocketAddr::v4(10, 0, 0, 1, 1000);
const SocketAddr kB = SocketAddr::v4(10, 0, 0, 2, 2000);
const SocketAddr kC = SocketAddr::v4(10, 0, 0, 3, 3000);

// The stack read a datagram of `size` bytes from `from` and its path moved
// from `before` to `after`.
PathKeeper::Read read(PathKeeper& k, const SocketAddr& from, std::size_t size, const SocketAddr& before,
                      const SocketAddr& after, Tstamp t) {
  auto r = k.before_read(from, size, t, kPto);
  k.after_read(r, before, after, t);
  return r;
}

TEST(QuicPathKeeper, UnprovenAddressReceivesAtMostThreeTimesWhatCameFromIt) {
  PathKeeper k(kA, std::chrono::seconds(30));
  const Bytes packet(100);
  EXPECT_TRUE(k.sent(packet, kA, Ecn::NotEct, 0));  // the handshake's address
  EXPECT_FALSE(k.sent(packet, kB, Ecn::NotEct, 0));  // never heard from
  read(k, kB, 100, kA, kA, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(k.sent(packet, kB, Ecn::NotEct, 0));
  EXPECT_FALSE(k.sent(packet, kB, Ecn::NotEct, 0));
  EXPECT_TRUE(k.validated(kB, 0));
  EXPECT_EQ(k.validated_remote(), kB);
  EXPECT_TRUE(k.sent(Bytes(1200), kB, Ecn::NotEct, 0));
  EXPECT_FALSE(k.validated(kB, 0));  // no change
}

// After the peer moves, small packets to the proven address go twice and a
// full-size datagram of the peer's is acknowledged alone, that
// acknowledgement going again a probe timeout later and twice after that.
TEST(QuicPathKeeper, AfterAMoveSmallPacketsAndTheLoneAcknowledgementAreRepeated) {
  PathKeeper k(kA, std::chrono::seconds(30));
  read(k, kB, 100, kA, kB, 0);
  k.validated(kB, 0);
  const Bytes small(60, 1), large(200, 2);
  ASSERT_TRUE(k.sent(small, kB, Ecn::Ect0, 10));
  ASSERT_TRUE(k.sent(large, kB, Ecn::NotEct, 10));  // too large to repeat
  std::array<std::uint8_t, 2048> out{};
  SocketAddr to;
  Ecn ecn = Ecn::NotEct;
  EXPECT_TRUE(k.copy_due(10));
  EXPECT_EQ(k.write_copy(out, 10, kPto, &to, &ecn), small.size());
  EXPECT_EQ(to, kB);
  EXPECT_EQ(ecn, Ecn::Ect0);
  EXPECT_FALSE(k.copy_due(10));
  EXPECT_EQ(k.write_copy(out, 10, kPto, &to, &ecn), 0u);

  read(k, kB, 1200, kB, kB, 20);
  EXPECT_TRUE(k.ack_alone());
  k.ack_alone_done();
  k.acknowledged_alone(small, kB, Ecn::NotEct, 20, kPto);
  EXPECT_EQ(k.copy_deadline(), 20 + kPto);
  EXPECT_FALSE(k.copy_due(20 + kPto - 1));
  EXPECT_EQ(k.write_copy(out, 20 + kPto - 1, kPto, &to, &ecn), 0u);
  EXPECT_TRUE(k.copy_due(20 + kPto));
  EXPECT_EQ(k.write_copy(out, 20 + kPto, kPto, &to, &ecn), small.size());
  EXPECT_EQ(k.copy_deadline(), 20 + 3 * kPto);
  EXPECT_EQ(k.write_copy(out, 20 + 3 * kPto, kPto, &to, &ecn), small.size());
  EXPECT_EQ(k.copy_deadline(), UINT64_MAX);

  // Past the patience window nothing is repeated.
  const Tstamp late = 3'000'000'000;
  ASSERT_TRUE(k.sent(small, kB, Ecn::NotEct, late));
  EXPECT_EQ(k.write_copy(out, late, kPto, &to, &ecn), 0u);
}

// A full-size check of the new address that has not passed within a probe
// timeout is given up: the peer's next short datagram is read as from the
// address it left, while the host keeps sending to the new one. A datagram
// from elsewhere ends that at once.
TEST(QuicPathKeeper, UnansweredFullSizeCheckIsGivenUpAndTheHostKeepsSendingToTheNewAddress) {
  constexpr Tstamp t = 1'000;
  PathKeeper k(kA, std::chrono::seconds(30));
  read(k, kB, 100, kA, kB, t);
  ASSERT_TRUE(k.sent(Bytes(100), kB, Ecn::NotEct, t));  // the first check went short
  k.validated(kB, t);                                   // it passed; a full-size one follows
  auto early = k.before_read(kB, 100, t + kPto - 1, kPto);
  EXPECT_EQ(early.as, kB);
  k.after_read(early, kB, kB, t + kPto - 1);

  auto r = k.before_read(kB, 100, t + kPto, kPto);
  EXPECT_TRUE(r.kept_back);
  EXPECT_EQ(r.as, kA);
  k.after_read(r, kB, kA, t + kPto);  // the stack went back
  EXPECT_EQ(k.remote(kA), kB);
  EXPECT_EQ(k.destination(kA), kB);
  // For twice the probe timeout (the first check given up) every datagram
  // from the new address is read so; then it is taken up afresh.
  EXPECT_EQ(k.before_read(kB, 1200, t + 3 * kPto - 1, kPto).as, kA);
  auto retake = k.before_read(kB, 100, t + 3 * kPto, kPto);
  EXPECT_FALSE(retake.kept_back);
  EXPECT_EQ(retake.as, kB);

  auto third = k.before_read(kC, 100, t + 4 * kPto, kPto);
  EXPECT_EQ(third.as, kC);
  k.after_read(third, kA, kC, t + 4 * kPto);
  EXPECT_EQ(k.remote(kC), kC);
  EXPECT_EQ(k.destination(kA), kA);
}

// A check the stack fails on an address that answered waits for the peer
// rather than ending the connection; the peer's answer ends the wait, its
// silence for the idle timeout ends the connection.
TEST(QuicPathKeeper, FailedCheckWaitsForThePeer) {
  PathKeeper k(kA, std::chrono::seconds(30));
  EXPECT_FALSE(k.check_failed(0));  // never moved: the stack is right
  EXPECT_FALSE(k.moved());
  read(k, kB, 100, kA, kB, 0);
  EXPECT_TRUE(k.moved());
  ASSERT_TRUE(k.check_failed(5));
  EXPECT_TRUE(k.holding());
  EXPECT_EQ(k.failed_check_deadline(), 5u + 30'000'000'000u);
  EXPECT_TRUE(k.before_read(kB, 100, 6, kPto).kept_back);  // handed back at once
  k.validated(kB, 7);
  EXPECT_FALSE(k.holding());
}

}  // namespace
}  // namespace kova_net::quic::detail
