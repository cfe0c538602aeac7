// The probe table: size probes, route probes, their answers and the budget.
#include "kova_net/stun/stun_probe.hpp"

#include <gtest/gtest.h>

#include "kova_rt/clock.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const ProbeDuration kRto = 500ms;

CheckRequest check(bool controlling = true) {
  return CheckRequest{"rmtufrag:locufrag", 0x6E7FFFFF, controlling, 0x1122334455667788ull,
                      "remote-password-24-chars"};
}

PathAddr direct(const char* a) { return PathAddr::to(*SocketAddr::parse(a)); }

Bytes respond(const Bytes& request, StunClass cls, std::string_view pwd) {
  auto req = decode_stun(request);
  EXPECT_TRUE(req);
  std::vector<StunAttr> attrs{stun::XorMappedAddress{*SocketAddr::parse("192.0.2.1:1")}};
  return *encode_stun(cls, req->id, attrs, {.integrity_key = stun_key(pwd), .fingerprint = true});
}

TEST(SizeProbes, ThreeExactSizesOncePerDestination) {
  struct Case {
    PathAddr dest;
    bool controlling;
    std::vector<std::size_t> wire;
    std::vector<std::uint64_t> recorded;
  };
  const std::vector<Case> cases = {
      {direct("198.51.100.7:5000"), true, {1280, 1400, 1452}, {1280, 1400, 1452}},
      {direct("[2001:db8::7]:5000"), false, {1280, 1400, 1452}, {1280, 1400, 1452}},
      // The relay's sizes are not 4-byte aligned: sent padded, recorded as is.
      {PathAddr::relay(), false, {1256, 1376, 1428}, {1253, 1373, 1425}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.tag());
    kova_rt::ManualClock clock;
    ProbeTable t;
    TransactionIdGen ids(1);
    const CheckRequest chk = check(c.controlling);
    auto probes = send_ice_probes(t, c.dest, chk, clock.now(), kRto, ids);
    ASSERT_EQ(probes.size(), 3u);
    ASSERT_EQ(t.pending.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(probes[i].size(), c.wire[i]);
      auto m = decode_stun(probes[i]);
      ASSERT_TRUE(m) << to_string(m.error());
      EXPECT_EQ(m->cls, StunClass::Request);
      EXPECT_TRUE(verify_integrity(probes[i], *m, stun_key(chk.remote_pwd)));
      EXPECT_EQ(m->find<stun::Username>()->value, chk.username);
      EXPECT_EQ(m->find<stun::Priority>()->value, chk.priority);
      EXPECT_EQ(m->find<stun::UseCandidate>(), nullptr);
      if (c.controlling) {
        ASSERT_NE(m->find<stun::IceControlling>(), nullptr);
        EXPECT_EQ(m->find<stun::IceControlling>()->tie_breaker, chk.tie_breaker);
      } else {
        ASSERT_NE(m->find<stun::IceControlled>(), nullptr);
        EXPECT_EQ(m->find<stun::IceControlling>(), nullptr);
      }
      ASSERT_NE(m->find<stun::Padding>(), nullptr);
      const PendingProbe& p = t.pending.at(m->id);
      EXPECT_EQ(p.dest, c.dest);
      EXPECT_EQ(p.bytes, probes[i]);
      EXPECT_EQ(p.size, c.recorded[i]);
      EXPECT_EQ(p.sent, clock.now());
      EXPECT_EQ(p.deadline, clock.now() + kRto);
      EXPECT_EQ(p.timeout, kRto);
      EXPECT_FALSE(p.retransmitted);
    }
    EXPECT_TRUE(t.size_probed.contains(c.dest));
    // Once per destination for the life of the table.
    EXPECT_TRUE(send_ice_probes(t, c.dest, chk, clock.now(), kRto, ids).empty());
    EXPECT_EQ(t.pending.size(), 3u);
  }
}

TEST(SizeProbes, ACheckThatCannotBeEncodedSendsNothing) {
  kova_rt::ManualClock clock;
  ProbeTable t;
  TransactionIdGen ids(1);
  CheckRequest bad = check();
  bad.username = std::string(509, 'u');
  EXPECT_TRUE(send_ice_probes(t, direct("198.51.100.7:5000"), bad, clock.now(), kRto, ids).empty());
  EXPECT_TRUE(t.pending.empty());
}

TEST(RouteProbes, SentOnlyToALiveRecordWithASucceededPair) {
  kova_rt::ManualClock clock;
  const PathAddr dest = direct("198.51.100.7:5000");
  ProbeTable t;
  TransactionIdGen ids(2);
  std::vector<ProbeTransmit> out;

  EXPECT_FALSE(probe_route(t, clock.now(), dest, check(), kRto, ids, out));  // no record
  t.records[dest] = ProbeRecord{};
  EXPECT_FALSE(probe_route(t, clock.now(), dest, std::nullopt, kRto, ids, out));  // no pair or credentials
  t.records[dest].failed = true;
  EXPECT_FALSE(probe_route(t, clock.now(), dest, check(), kRto, ids, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(t.budget.packets_sent(), 0u);

  t.records[dest].failed = false;
  ASSERT_TRUE(probe_route(t, clock.now(), dest, check(), kRto, ids, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest, dest);
  auto m = decode_stun(out[0].bytes);
  ASSERT_TRUE(m);
  EXPECT_TRUE(verify_integrity(out[0].bytes, *m, stun_key(check().remote_pwd)));
  const PendingProbe& p = t.pending.at(m->id);
  EXPECT_EQ(p.size, 0u);
  EXPECT_TRUE(p.retransmitted);
  EXPECT_EQ(p.deadline, clock.now() + 4 * kRto);
  EXPECT_EQ(t.budget.packets_sent(), 1u);
  EXPECT_EQ(t.budget.bytes_sent(), out[0].bytes.size());
  EXPECT_DOUBLE_EQ(t.budget.byte_allowance(), 1280.0 - static_cast<double>(out[0].bytes.size()));
  EXPECT_DOUBLE_EQ(t.budget.packet_allowance(), 49.0);
}

TEST(ProbeBudget, RefillsAtItsRatesCapsAtOneSecondAndMayGoNegative) {
  kova_rt::ManualClock clock;
  ProbeBudget b;
  EXPECT_DOUBLE_EQ(b.byte_allowance(), 1280.0);
  EXPECT_DOUBLE_EQ(b.packet_allowance(), 50.0);

  b.charge(clock.now(), 1000);  // no earlier refill: nothing added
  EXPECT_DOUBLE_EQ(b.byte_allowance(), 280.0);
  EXPECT_DOUBLE_EQ(b.packet_allowance(), 49.0);
  EXPECT_FALSE(b.holds(clock.now(), 281));
  EXPECT_TRUE(b.holds(clock.now(), 280));

  clock.advance(100ms);  // +512 bytes, +20 packets
  b.charge(clock.now(), 100);
  EXPECT_DOUBLE_EQ(b.byte_allowance(), 692.0);
  EXPECT_DOUBLE_EQ(b.packet_allowance(), 68.0);

  clock.advance(10s);  // capped at one second's worth
  b.charge(clock.now(), 6000);
  EXPECT_DOUBLE_EQ(b.byte_allowance(), 5120.0 - 6000.0);
  EXPECT_DOUBLE_EQ(b.packet_allowance(), 199.0);
  EXPECT_FALSE(b.holds(clock.now(), 0));
  EXPECT_EQ(b.bytes_sent(), 7100u);
  EXPECT_EQ(b.packets_sent(), 3u);
}

TEST(ProbeAnswers, MatchedBySourceIdAndIntegrity) {
  kova_rt::ManualClock clock;
  const PathAddr dest = PathAddr::relay();
  const std::string pwd = check().remote_pwd;
  ProbeTable t;
  TransactionIdGen ids(3);
  t.records[dest] = ProbeRecord{};
  const Instant sent = clock.now();
  auto probes = send_ice_probes(t, dest, check(), sent, kRto, ids);
  ASSERT_EQ(probes.size(), 3u);
  clock.advance(40ms);

  auto answer = [&](const Bytes& req, StunClass cls, std::string_view key, const PathAddr& src) {
    Bytes resp = respond(req, cls, key);
    return on_probe_answer(t, clock.now(), src, resp, *decode_stun(resp), pwd);
  };
  // Wrong source, wrong key: nothing changes.
  EXPECT_FALSE(answer(probes[1], StunClass::Success, pwd, direct("198.51.100.7:5000")));
  EXPECT_FALSE(answer(probes[1], StunClass::Success, "another-password-24-chr", dest));
  EXPECT_EQ(t.pending.size(), 3u);
  EXPECT_EQ(largest_answered_probe(t, dest), 0u);

  // The 1373-byte probe answers: its nominal size counts.
  EXPECT_TRUE(answer(probes[1], StunClass::Success, pwd, dest));
  EXPECT_EQ(t.pending.size(), 2u);
  EXPECT_EQ(largest_answered_probe(t, dest), 1373u);
  EXPECT_EQ(t.last_answers.at(dest).sent, sent);
  EXPECT_EQ(t.last_answers.at(dest).answered, clock.now());
  EXPECT_EQ(t.records.at(dest).rtt, ProbeDuration(40ms));
  // Answered twice: the second copy finds nothing.
  EXPECT_FALSE(answer(probes[1], StunClass::Success, pwd, dest));

  // A smaller one answering later does not lower the size.
  EXPECT_TRUE(answer(probes[0], StunClass::Success, pwd, dest));
  EXPECT_EQ(largest_answered_probe(t, dest), 1373u);

  // An error response removes the probe and records nothing.
  const auto before = t.last_answers.at(dest).answered;
  clock.advance(10ms);
  EXPECT_TRUE(answer(probes[2], StunClass::Error, pwd, dest));
  EXPECT_TRUE(t.pending.empty());
  EXPECT_EQ(largest_answered_probe(t, dest), 1373u);
  EXPECT_EQ(t.last_answers.at(dest).answered, before);
  EXPECT_EQ(largest_answered_probe(t, direct("198.51.100.7:5000")), 0u);
}

TEST(ProbeAnswers, AnOlderProbeAnsweredLateDoesNotReplaceTheLastAnswer) {
  kova_rt::ManualClock clock;
  const PathAddr dest = direct("198.51.100.7:5000");
  const std::string pwd = check().remote_pwd;
  ProbeTable t;
  TransactionIdGen ids(4);
  t.records[dest] = ProbeRecord{};
  std::vector<ProbeTransmit> out;
  ASSERT_TRUE(probe_route(t, clock.now(), dest, check(), kRto, ids, out));
  const Instant first_sent = clock.now();
  clock.advance(100ms);
  ASSERT_TRUE(probe_route(t, clock.now(), dest, check(), kRto, ids, out));
  const Instant second_sent = clock.now();
  clock.advance(10ms);

  auto answer = [&](const Bytes& req) {
    Bytes resp = respond(req, StunClass::Success, pwd);
    return on_probe_answer(t, clock.now(), dest, resp, *decode_stun(resp), pwd);
  };
  ASSERT_TRUE(answer(out[1].bytes));
  EXPECT_EQ(t.last_answers.at(dest).sent, second_sent);
  clock.advance(10ms);
  ASSERT_TRUE(answer(out[0].bytes));
  EXPECT_EQ(t.last_answers.at(dest).sent, second_sent);
  EXPECT_NE(t.last_answers.at(dest).sent, first_sent);
  EXPECT_EQ(largest_answered_probe(t, dest), 0u);  // route probes carry no size
}

}  // namespace
}  // namespace kova_net
