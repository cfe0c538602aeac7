// What of an offer reaches the attempt's ICE agent: credentials only when
// they pass the checks, remote candidates only when addresses are shared,
// and then only the acceptable ones among the first 32.

#include <gtest/gtest.h>

#include "endpoint/endpoint_fixture.hpp"
#include "fakes/fake_udp_io.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_rt/test_runtime.hpp"

namespace kova_net::testing {
namespace {

// Pushes offers and trickled candidates through a fake signalling client into a started endpoint,
// then reads what the attempt's ICE state holds. OfferRig owns the runtime, the signalling client
// and the endpoint; its offer() queues an offer, runs the runtime until idle and looks the attempt
// up in the endpoint's table, so the tests need no sleeps. The first two tests build a new rig per
// case, while the trickle test keeps one because its messages must find the same attempt again.
// Bad entries are mixed with good ones, so one count shows both the filter and the cap.
struct OfferRig {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_trust::DeviceIdentity> id = quic::testing::new_identity();
  std::shared_ptr<kova_test::FakeSignalClient> signal = std::make_shared<kova_test::FakeSignalClient>();
  std::shared_ptr<EndpointHandle> host;

  explicit OfferRig(bool address_sharing) {
    auto in = host_inputs(rt.executor().context(), rt.clock(), id, signal, nullptr);
    in.config.socket = std::make_unique<FakeUdpIo>(SocketAddr::v4(192, 168, 1, 7, 4433));
    in.config.address_sharing = address_sharing;
    host = *start_endpoint(std::move(in));
    rt.run_until_idle();
  }
  // Closes QUIC while the handle still gives access to it, then the signalling client, then drops
  // the handle. The last run lets the tasks woken by this finish while the runtime still exists.
  ~OfferRig() {
    const std::uint8_t none = 0;
    host->state()->quic->close(0, std::span(&none, 0));
    signal->close();
    host.reset();
    rt.run_until_idle();
  }

  // Runs the offer's attempt up to its wait for the viewer; what its agent
  // then holds: the remote credentials, the remote candidate count.
  std::pair<std::optional<IceCredentials>, std::size_t> offer(const sig::IncomingOffer& o) {
    signal->push_offer(o);
    rt.run_until_idle();
    // The parsed id is dereferenced unchecked, so the offer must carry a 16-byte identifier, as
    // make_offer's do.
    auto entry = host->state()->attempts.find(*attempt_id_from(o.attempt()));
    EXPECT_NE(entry, nullptr);
    if (!entry) return {};
    return entry->ice->with(
        [](IceHandleState& s) { return std::pair(s.remote_creds, s.remote_candidate_addrs.size()); });
  }
};

sig::Candidate host_candidate(std::string addr, std::int32_t kind = 1, bool tcp = false) {
  sig::Candidate c;
  c.set_addr(std::move(addr));
  c.set_foundation("f");
  c.set_kind(kind);
  c.set_priority(100);
  c.set_tcp(tcp);
  return c;
}

TEST(AttemptOffer, RemoteCredentialsAreCheckedBeforeTheAgentSeesThem) {
  struct Case {
    const char* name;
    // Unset means the ICE block is cleared, because make_offer fills in a valid one.
    std::optional<std::pair<std::string, std::string>> ice;
    bool accepted;
  };
  const std::string pwd22(22, 'p');
  // Each refused row but the last breaks one rule and keeps the other field valid. A ufrag passes
  // at 4 and 256 characters and fails at 3 and 257; a pwd passes at 22 and 256 and fails at 21.
  const Case cases[] = {
      {"valid", std::pair(std::string("vwr1"), pwd22), true},
      {"longest", std::pair(std::string(256, 'u'), std::string(256, 'p')), true},
      {"pwd of 21", std::pair(std::string("vwr1"), std::string(21, 'p')), false},
      {"ufrag of 3", std::pair(std::string("vwr"), pwd22), false},
      {"ufrag of 257", std::pair(std::string(257, 'u'), pwd22), false},
      {"char outside the alphabet", std::pair(std::string("vw-1"), pwd22), false},
      {"no ice", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferRig rig(false);
    auto o = make_offer(make_id(40), rig.id->certificate());
    if (c.ice) {
      o.mutable_ice()->set_ufrag(c.ice->first);
      o.mutable_ice()->set_pwd(c.ice->second);
    } else {
      o.clear_ice();
    }
    auto [creds, count] = rig.offer(o);
    ASSERT_EQ(creds.has_value(), c.accepted);
    if (creds) {
      EXPECT_EQ(creds->ufrag, c.ice->first);
    }
    // An offer is answered whatever its credentials.
    EXPECT_EQ(rig.signal->answers().size(), 1u);
  }
}

TEST(AttemptOffer, CandidatesReachTheAgentOnlyWhenAddressesAreShared) {
  std::vector<sig::Candidate> list;
  list.push_back(host_candidate("10.0.0.200:5000", 6));       // kind out of range
  list.push_back(host_candidate("10.0.0.201:5000", 1, true));  // TCP
  list.push_back(host_candidate("10.0.0.202:5000", 5));       // a relay is never a remote candidate
  for (int i = 1; i <= 37; ++i) list.push_back(host_candidate("10.0.0." + std::to_string(i) + ":5000"));
  for (const bool share : {true, false}) {
    SCOPED_TRACE(share);
    OfferRig rig(share);
    auto o = make_offer(make_id(41), rig.id->certificate());
    o.set_candidates(list);
    auto [creds, count] = rig.offer(o);
    // Of the first 32, three are refused.
    EXPECT_EQ(count, share ? 29u : 0u);
    const auto answer = rig.signal->answers().at(0);
    EXPECT_EQ(answer.addresses_after_auth(), !share);
    EXPECT_EQ(answer.candidates().size(), share ? 1u : 0u);
    if (share) {
      EXPECT_EQ(answer.candidates()[0].addr(), "192.168.1.7:4433");
    }
  }
}

TEST(AttemptOffer, TrickledCandidatesOfTheCurrentGenerationOnly) {
  OfferRig rig(true);
  const AttemptId id = make_id(42);
  // This offer lists no candidates, so whatever the agent holds later came from a trickled
  // message.
  ASSERT_EQ(rig.offer(make_offer(id, rig.id->certificate())).second, 0u);
  struct Case {
    const char* name;
    std::size_t id_length;
    std::uint32_t generation;
    std::size_t count_after;
  };
  // Order matters because the cases share one attempt: the refused messages come first and must
  // leave the count at 0 before the accepted one raises it to 1.
  for (const Case c : {Case{"another generation", 16, 1, 0}, Case{"15-byte id", 15, 0, 0},
                       Case{"current generation", 16, 0, 1}}) {
    SCOPED_TRACE(c.name);
    SignalEvent ev;
    auto* msg = ev.mutable_candidates();
    msg->set_attempt(std::string(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(c.id_length)));
    msg->set_generation(c.generation);
    msg->set_candidates({host_candidate("10.0.0.9:5000")});
    rig.signal->push(std::move(ev));
    rig.rt.run_until_idle();
    auto entry = rig.host->state()->attempts.find(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->ice->with([](IceHandleState& s) { return s.remote_candidate_addrs.size(); }), c.count_after);
  }
}

}  // namespace
}  // namespace kova_net::testing
