// The STUN client's transaction table: which servers get requests, the
// retransmission schedule, and which datagrams count as answers.
#include "kova_net/stun/stun_client.hpp"

#include <gtest/gtest.h>

#include "kova_rt/clock.hpp"
#include "stun/stun_test_support.hpp"
#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using testing::addr;

// Runs the STUN client on a manual clock without a network: start_request and poll_retransmits
// return the datagrams to send, and the tests hand replies back through on_packet. A reply is
// built from the bytes of a request, because the transaction ID in them is what ties the two
// together. The cases follow a transaction from its first send through the resends to an answer or
// its expiry, and the last one goes through the shared handle and its watcher.
Bytes answer(const Bytes& request, StunClass cls, std::vector<StunAttr> attrs) {
  auto req = decode_stun(request);
  EXPECT_TRUE(req);
  return *encode_stun(cls, req->id, attrs);
}

Bytes success(const Bytes& request, const SocketAddr& mapped) {
  return answer(request, StunClass::Success, {stun::XorMappedAddress{mapped}});
}

TEST(StunClient, StartsOneBareBindingRequestForEachOfTheFirstFourServers) {
  kova_rt::ManualClock clock;
  StunClient c(7);
  // Five servers, so the last one must get no request.
  const std::vector<SocketAddr> servers{addr("192.0.2.1:3478"), addr("192.0.2.2:3478"), addr("192.0.2.3:3478"),
                                        addr("[2001:db8::4]:3478"), addr("192.0.2.5:3478")};
  auto sends = c.start_request(servers, clock.now());
  ASSERT_EQ(sends.size(), 4u);
  std::vector<TransactionId> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sends[i].server, servers[i]);
    auto m = decode_stun(sends[i].bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls, StunClass::Request);
    EXPECT_TRUE(m->attrs.empty());
    EXPECT_FALSE(m->integrity_offset);
    // Header only: neither an attribute nor a fingerprint is added.
    EXPECT_EQ(sends[i].bytes.size(), kStunHeaderSize);
    // Compares with the ids collected so far, so the four are checked pairwise.
    for (const auto& id : ids) EXPECT_NE(id, m->id);
    ids.push_back(m->id);
  }
  EXPECT_EQ(c.pending(), 4u);
  EXPECT_EQ(c.next_deadline(), clock.now() + 250ms);
  // Ids continue the generator's stream.
  TransactionIdGen gen(7);
  EXPECT_EQ(ids[0], gen.next());
  EXPECT_EQ(ids[1], gen.next());
}

TEST(StunClient, UnansweredRequestIsSentFiveTimesThenDropped) {
  kova_rt::ManualClock clock;
  const Instant t0 = clock.now();
  StunClient c(1);
  const SocketAddr server = addr("192.0.2.1:3478");
  auto first = c.start_request(std::span(&server, 1), t0);
  ASSERT_EQ(first.size(), 1u);

  // Polled every 50 ms up to 10 s: resends exactly at 0.25, 0.75, 1.75 and
  // 3.75 s, each the same bytes to the same server, and gone at 7.75 s.
  std::vector<std::chrono::milliseconds> resent_at;
  std::optional<std::chrono::milliseconds> gone_at;
  // The wait starts at 250 ms and doubles after each send: 250, 500, 1000, 2000 and 4000 ms add up
  // to 0.25, 0.75, 1.75, 3.75 and 7.75 s. All of these are multiples of the 50 ms step, so the
  // times can be compared exactly.
  for (auto t = 0ms; t <= 10s; t += 50ms) {
    // The first round polls at t0 itself, where nothing is due yet.
    if (t > 0ms) clock.advance(50ms);
    for (const auto& s : c.poll_retransmits(clock.now())) {
      EXPECT_EQ(s.server, server);
      // The same bytes carry the same transaction ID, so an answer to any of the copies fits.
      EXPECT_EQ(s.bytes, first[0].bytes);
      resent_at.push_back(t);
    }
    // Keeps the first time at which the table is seen empty.
    if (!gone_at && c.pending() == 0) gone_at = t;
  }
  EXPECT_EQ(resent_at, (std::vector<std::chrono::milliseconds>{250ms, 750ms, 1750ms, 3750ms}));
  EXPECT_EQ(gone_at, 7750ms);
  EXPECT_EQ(c.next_deadline(), std::nullopt);
  EXPECT_TRUE(c.results().empty());
}

TEST(StunClient, OnlyASuccessFromTheServerAddressAnswers) {
  kova_rt::ManualClock clock;
  StunClient c(3);
  const SocketAddr server = addr("192.0.2.1:3478");
  auto sends = c.start_request(std::span(&server, 1), clock.now());
  const Bytes& req = sends[0].bytes;
  const SocketAddr mapped = addr("203.0.113.9:40000");

  Bytes too_long = success(req, mapped);
  // Appends zeros without touching the length field in the header.
  too_long.resize(1501);
  Bytes quic_like = success(req, mapped);
  // STUN messages begin with two zero bits; 0x40 sets the second one.
  quic_like[0] = 0x40;
  // A well-formed success whose ID belongs to no request of this client.
  const Bytes other_id = *encode_stun(StunClass::Success, TransactionId::from_parts(9, 9),
                                      std::vector<StunAttr>{stun::XorMappedAddress{mapped}});
  struct Ignored {
    const char* name;
    SocketAddr src;
    Bytes bytes;
  };
  const std::vector<Ignored> ignored = {
      {"other port", addr("192.0.2.1:3479"), success(req, mapped)},
      {"other host", addr("192.0.2.2:3478"), success(req, mapped)},
      {"error response", server, answer(req, StunClass::Error, {stun::ErrorCode{400, "Bad Request"}})},
      {"request echoed", server, req},
      {"unknown transaction", server, other_id},
      {"1501 bytes", server, too_long},
      {"first byte 0x40", server, quic_like},
  };
  // All rows run against the same client, so each must leave the transaction pending for the next.
  // Even an error response with the right source and ID does not end it.
  for (const auto& i : ignored) {
    EXPECT_FALSE(c.on_packet(clock.now(), i.src, i.bytes)) << i.name;
    EXPECT_EQ(c.pending(), 1u) << i.name;
  }
  // Ignored answers leave the schedule running.
  clock.advance(250ms);
  EXPECT_EQ(c.poll_retransmits(clock.now()).size(), 1u);

  // The request has been resent by now, and the success built from the first copy is still taken.
  EXPECT_TRUE(c.on_packet(clock.now(), server, success(req, mapped)));
  EXPECT_EQ(c.pending(), 0u);
  EXPECT_EQ(c.results(), (std::vector<StunResult>{{server, mapped}}));
  // A second copy (the answer to the retransmission) finds nothing pending.
  EXPECT_FALSE(c.on_packet(clock.now(), server, success(req, mapped)));
  EXPECT_EQ(c.results().size(), 1u);
}

TEST(StunClient, MappedAddressesAndServerMatching) {
  kova_rt::ManualClock clock;
  struct Case {
    const char* name;
    SocketAddr server;
    SocketAddr src;
    SocketAddr mapped;
    bool taken;
    SocketAddr want;
  };
  SocketAddr v6 = addr("[2001:db8::1]:3478");
  // Each of these copies differs from the server address in a single field, so that field alone
  // decides the match.
  SocketAddr v6_scoped = v6;
  v6_scoped.scope_id = 2;
  SocketAddr v6_flow = v6;
  v6_flow.flowinfo = 5;
  const std::vector<Case> cases = {
      {"IPv4-mapped answer becomes IPv4", addr("192.0.2.1:3478"), addr("192.0.2.1:3478"),
       addr("[::ffff:198.51.100.7]:5000"), true, addr("198.51.100.7:5000")},
      {"IPv6 answer kept", v6, v6, addr("[2001:db8::99]:6000"), true, addr("[2001:db8::99]:6000")},
      {"IPv6 source with another scope", v6, v6_scoped, addr("[2001:db8::99]:6000"), false, {}},
      {"IPv6 source with other flow information", v6, v6_flow, addr("[2001:db8::99]:6000"), false, {}},
      {"server given IPv4-mapped matches its IPv4 source", addr("[::ffff:192.0.2.1]:3478"), addr("192.0.2.1:3478"),
       addr("198.51.100.8:1"), true, addr("198.51.100.8:1")},
  };
  for (const auto& k : cases) {
    // A new client for each row, so the results hold at most this row's answer.
    StunClient c(11);
    auto sends = c.start_request(std::span(&k.server, 1), clock.now());
    EXPECT_EQ(c.on_packet(clock.now(), k.src, success(sends[0].bytes, k.mapped)), k.taken) << k.name;
    if (k.taken) {
      ASSERT_EQ(c.results().size(), 1u) << k.name;
      EXPECT_EQ(c.results()[0].mapped, k.want) << k.name;
      EXPECT_TRUE(c.results()[0].mapped.is_v6() == k.want.is_v6()) << k.name;
    } else {
      EXPECT_TRUE(c.results().empty()) << k.name;
    }
  }
}

TEST(StunClientHandle, AnswersWakeWatchersAndRelayedDatagramsAreNotOffered) {
  kova_rt::ManualClock clock;
  StunClientHandle h(5);
  // Subscribed before any answer, so the first accepted one shows up as a change.
  auto watcher = h.answers();
  const SocketAddr server = addr("192.0.2.1:3478");
  auto sends = h.with([&](StunClient& c) { return c.start_request(std::span(&server, 1), clock.now()); });
  // The same bytes are offered three times below, so only the path they arrive on decides.
  const Bytes ok = success(sends[0].bytes, addr("203.0.113.1:1"));

  EXPECT_FALSE(h.offer(clock.now(), PathAddr::relay(), ok));
  EXPECT_FALSE(h.offer(clock.now(), PathAddr::to(addr("192.0.2.1:9")), ok));
  // The fallback is the opposite of the expected value, here and after the accepted offer, so a
  // has_changed without a value fails the test too.
  EXPECT_EQ(watcher.has_changed().value_or(true), false);
  EXPECT_TRUE(h.offer(clock.now(), PathAddr::to(server), ok));
  EXPECT_EQ(watcher.has_changed().value_or(false), true);
  EXPECT_EQ(h.with([](StunClient& c) { return c.results().size(); }), 1u);
}

}  // namespace
}  // namespace kova_net
