// The attempt's tables and the candidate conversions, without a network.

#include <gtest/gtest.h>

#include "kova_net/attempt/attempt.hpp"
#include "kova_net/ice/ice_handle.hpp"

namespace kova_net {
namespace {

namespace sig = kova::signal::v1;

// Calls the attempt's conversion and table code directly and compares the results, with no runtime
// to drive. The wire() helper fills in the fields a case does not care about, with a network id of
// 9 so that a test can see this value being dropped on the way in. The table tests use entries
// without an agent, since only their identity and the lifetime of their event sender matter.
sig::Candidate wire(std::string addr, std::int32_t kind, std::string foundation = "f1", bool tcp = false) {
  sig::Candidate c;
  c.set_addr(std::move(addr));
  c.set_kind(kind);
  c.set_foundation(std::move(foundation));
  c.set_priority(77);
  c.set_network_id(9);
  c.set_tcp(tcp);
  return c;
}

TEST(AttemptCandidates, WireCandidatesAreCheckedInOrder) {
  struct Case {
    sig::Candidate in;
    std::optional<CandidateKind> kind;
  };
  // Kinds 1, 3 and 5 convert, while 0 and 6 are out of range. A foundation may have 32 characters
  // but not 33. Relay passes here although attempt_offer_test.cpp expects none to reach the agent,
  // so that rule is not this function's to keep.
  const Case cases[] = {
      {wire("10.0.0.2:5000", 1), CandidateKind::Host},
      {wire("[2001:db8::1]:5000", 3), CandidateKind::ServerReflexive},
      {wire("10.0.0.2:5000", 5), CandidateKind::Relay},
      {wire("0.0.0.0:5000", 1), std::nullopt},
      {wire("[::]:5000", 1), std::nullopt},
      {wire("[ff02::1]:5000", 1), std::nullopt},
      {wire("224.0.0.1:5000", 1), std::nullopt},
      {wire("239.255.255.250:1900", 1), std::nullopt},
      {wire("10.0.0.2:0", 1), std::nullopt},
      {wire("10.0.0.2", 1), std::nullopt},
      {wire("10.0.0.2:5000", 6), std::nullopt},
      {wire("10.0.0.2:5000", 0), std::nullopt},
      {wire("10.0.0.2:5000", 1, std::string(33, 'a')), std::nullopt},
      {wire("10.0.0.2:5000", 1, std::string(32, 'a')), CandidateKind::Host},
      {wire("10.0.0.2:5000", 1, "f", true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.addr() + " kind " + std::to_string(c.in.kind()));
    auto r = attempt::candidate_from_wire(c.in);
    ASSERT_EQ(r.has_value(), c.kind.has_value());
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind);
    EXPECT_EQ(r->network_id, 0u);  // the wire value is not trusted
    EXPECT_EQ(r->priority, 77u);
    EXPECT_EQ(r->addr, *SocketAddr::parse(c.in.addr()));
  }
}

TEST(AttemptCandidates, OnlyTheFirst32AreLookedAtAndLocalsRoundTrip) {
  std::vector<sig::Candidate> list;
  list.push_back(wire("0.0.0.0:1", 1));  // refused, still counts
  for (int i = 1; i < 40; ++i) list.push_back(wire("10.0.0." + std::to_string(i) + ":5000", 1));
  auto records = attempt::convert_candidates(list, kMaxSignalledCandidates);
  ASSERT_EQ(records.size(), 31u);
  EXPECT_EQ(records.back().addr, SocketAddr::v4(10, 0, 0, 31, 5000));

  const IceCandidate locals[] = {IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(192, 168, 1, 2, 4433), 3),
                                 IceCandidate::new_local(CandidateKind::ServerReflexive,
                                                         *SocketAddr::parse("[2001:db8::5]:9000"), 0)};
  auto out = attempt::local_wire_candidates(locals);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].addr(), "192.168.1.2:4433");
  EXPECT_EQ(out[0].kind(), 1);
  EXPECT_EQ(out[0].network_id(), 3u);
  EXPECT_EQ(out[1].addr(), "[2001:db8::5]:9000");
  EXPECT_EQ(out[1].kind(), 3);
  EXPECT_FALSE(out[1].tcp());
  // The generated foundation has to pass our own length check, or a peer applying the same rules
  // would refuse the candidate.
  auto back = attempt::candidate_from_wire(out[1]);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->foundation, locals[1].foundation);
  EXPECT_EQ(back->addr, locals[1].addr);
}

TEST(AttemptTables, OneEntryPerIdentifierAndNoAttemptRemovesAnother) {
  AttemptTable table;
  AttemptId id{};
  id[0] = 7;
  auto first = std::make_shared<AttemptEntry>(1, nullptr, kova_rt::mpsc::unbounded_channel<AttemptEvent>().first, true);
  auto second = std::make_shared<AttemptEntry>(2, nullptr, kova_rt::mpsc::unbounded_channel<AttemptEvent>().first, true);
  EXPECT_TRUE(table.insert_if_absent(id, first));
  EXPECT_FALSE(table.insert_if_absent(id, second));
  // Removal compares the entry as well as the identifier, so an attempt that lost the insertion
  // can clean up without knowing that it lost.
  table.remove(id, second.get());  // the loser's removal leaves the winner
  EXPECT_EQ(table.find(id), first);
  table.remove(id, first.get());
  EXPECT_EQ(table.find(id), nullptr);
  EXPECT_FALSE(attempt_id_from(std::string(15, 'x')).has_value());
  EXPECT_FALSE(attempt_id_from(std::string(17, 'x')).has_value());
  EXPECT_TRUE(attempt_id_from(std::string(16, 'x')).has_value());
}

TEST(AttemptTables, ReleasingTheLastEntryClosesTheEventQueue) {
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<AttemptEvent>();
  auto entry = std::make_shared<AttemptEntry>(1, nullptr, std::move(tx), true);
  // The entry owns the only sender. If the target kept the entry alive, the reset below would not
  // close the queue.
  AttemptLegTarget target{entry, 1, nullptr};
  EXPECT_TRUE(target.deliver(nullptr));
  entry.reset();
  EXPECT_FALSE(target.deliver(nullptr));  // a finished attempt's queue is not kept open
  // An event queued before the release can still be read; Closed is reported only after it.
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_EQ(rx.try_recv().error(), kova_rt::RecvError::Closed);
}

}  // namespace
}  // namespace kova_net
