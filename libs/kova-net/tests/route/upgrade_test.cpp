// The upgrade handle: generations handed out and applied, the ICE restart,
// credential checks and the candidates passed on to the attempt's driver.
#include <gtest/gtest.h>

#include <thread>

#include "endpoint/endpoint_fixture.hpp"
#include "kova_net/attempt/upgrade.hpp"
#include "kova_net/ice/ice_handle.hpp"

namespace kova_net::testing {
namespace {

namespace sig = kova::signal::v1;

// Checks how an attempt's upgrade handle moves the ICE generation and what it queues for the
// attempt's driver. UpgradeBench registers one attempt with the host's state and keeps the
// receiving end of its event queue, so a test calls the handle, then reads the queued events, the
// generation and the local credentials. Reading the events empties the queue, so each check covers
// what happened since the last one. The cases run from the generation rules over refused
// credentials and candidates to handles that outlive their attempt.
sig::Candidate wire(std::string addr, std::int32_t kind, std::string foundation = "f1") {
  sig::Candidate c;
  c.set_addr(std::move(addr));
  c.set_kind(kind);
  c.set_foundation(std::move(foundation));
  c.set_priority(100);
  return c;
}

// One registered attempt whose event queue the test reads instead of a driver.
struct UpgradeBench {
  // Declared first, so it is destroyed last: the ICE handle below is built with this host's
  // socket.
  HostAndViewer hv;
  AttemptId id = make_id(0x40);
  std::shared_ptr<AttemptEntry> entry;
  // Empty until the constructor body has made the channel.
  std::optional<AttemptEventReceiver> events;

  UpgradeBench() {
    auto agent = ice::new_agent({}, false, false);
    EXPECT_TRUE(agent.has_value());
    auto handle = std::make_shared<IceAgentHandle>(std::move(*agent), hv.state().socket, 0, 3);
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<AttemptEvent>();
    events.emplace(std::move(rx));
    // The sending half goes into the entry, so events queued through the entry come out of
    // `events`.
    entry = std::make_shared<AttemptEntry>(0, handle, std::move(tx), false);
    EXPECT_TRUE(hv.state().attempts.insert_if_absent(id, entry));
  }

  // Looks the attempt up anew on each call; the result is null for an id that is not registered.
  std::shared_ptr<UpgradeHandle> handle() { return AttemptRegistry::upgrade_handle(hv.host->state(), id); }
  std::uint32_t generation() { return entry->ice->with([](IceHandleState& s) { return s.generation; }); }
  IceCredentials local_creds() { return entry->ice->with([](IceHandleState& s) { return s.agent.local_credentials(); }); }

  // The kinds of the queued events, in order: 'R' restart, 'C' credentials,
  // 'A' candidates.
  std::string drained(std::vector<IceCandidate>* candidates = nullptr) {
    std::string out;
    // try_recv does not wait, so the loop ends as soon as the queue is empty. An event of a kind
    // not tested here is taken off the queue without leaving a letter.
    while (auto e = events->try_recv()) {
      if (std::holds_alternative<AttemptEvent::IceRestarted>(e->value)) out += 'R';
      if (std::holds_alternative<AttemptEvent::RemoteCredentials>(e->value)) out += 'C';
      if (auto* c = std::get_if<AttemptEvent::RemoteCandidates>(&e->value)) {
        out += 'A';
        // With several candidate events in the queue, the last list replaces the earlier ones.
        if (candidates) *candidates = c->list;
      }
    }
    return out;
  }
};

// Four characters of ufrag and 22 of password are just enough: the refused cases further down are
// one character shorter in one field or the other.
const IceCredentials kViewer{"vwr2", "abcdefghijklmnopqrstuv"};

TEST(Upgrade, GenerationRulesOfAppliedCandidates) {
  UpgradeBench b;
  auto h = b.handle();
  ASSERT_TRUE(h);
  const RemoteUpgrade input{{wire("10.0.0.5:5000", 1)}, kViewer, 0};

  // Unnumbered: succeeds and changes nothing.
  const IceCredentials before = b.local_creds();
  // Generation 0 equals the agent's own 0 here and is still ignored, so 0 never counts as the
  // "equal" case below.
  EXPECT_TRUE(h->apply_remote_candidates_now(input).has_value());
  EXPECT_EQ(b.drained(), "");
  EXPECT_EQ(b.generation(), 0u);

  // One above: a new agent, then credentials and candidates, in that order.
  RemoteUpgrade next = input;
  next.generation = 1;
  // The awaitable form, as the session calls it.
  EXPECT_TRUE(kova_rt::testing::run(*b.hv.rt, h->apply_remote_candidates(next)).has_value());
  EXPECT_EQ(b.drained(), "RCA");
  EXPECT_EQ(b.generation(), 1u);
  const IceCredentials restarted = b.local_creds();
  // A changed ufrag shows that the agent itself was replaced, not just its number.
  EXPECT_NE(restarted.ufrag, before.ufrag);

  // Equal: applied to the current agent.
  EXPECT_TRUE(h->apply_remote_candidates_now(next).has_value());
  EXPECT_EQ(b.drained(), "CA");
  EXPECT_EQ(b.local_creds().ufrag, restarted.ufrag);

  // Stale.
  b.entry->ice->replace_agent(*ice::new_agent({}, false, false), 3);
  // Generation 1 is now below 3. The call still reports success, so a late message is not an error
  // for the caller.
  EXPECT_TRUE(h->apply_remote_candidates_now(next).has_value());
  EXPECT_EQ(b.drained(), "");
}

TEST(Upgrade, BadCredentialsAreRefusedBeforeAnythingIsQueued) {
  // In turn: a password of 21 characters, a ufrag with '=' in it, and a ufrag of three characters.
  for (const IceCredentials& bad : {IceCredentials{"vwr2", "abcdefghijklmnopqrstu"},
                                    IceCredentials{"vw=2", "abcdefghijklmnopqrstuv"}, IceCredentials{"vwr", "abcdefghijklmnopqrstuv"}}) {
    UpgradeBench b;
    auto r = b.handle()->apply_remote_candidates_now(RemoteUpgrade{{wire("10.0.0.5:5000", 1)}, bad, 0});
    EXPECT_TRUE(r.has_value());  // generation 0: not even looked at
    // Generation 1 is above the bench's 0, so the restart comes first and the credentials are
    // checked after it.
    r = b.handle()->apply_remote_candidates_now(RemoteUpgrade{{wire("10.0.0.5:5000", 1)}, bad, 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "bad ICE credentials");
    // The restart to the newer generation had already happened.
    EXPECT_EQ(b.drained(), "R");
    // The agent is at 1 by now, so the same input counts as equal: it is refused again, but
    // without a second restart.
    r = b.handle()->apply_remote_candidates_now(RemoteUpgrade{{wire("10.0.0.5:5000", 1)}, bad, 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(b.drained(), "");
  }
}

TEST(Upgrade, UnusableCandidatesAreSkipped) {
  UpgradeBench b;
  std::vector<sig::Candidate> list{wire("239.1.2.3:5000", 1), wire("[ff02::1]:5000", 1), wire("0.0.0.0:5000", 1),
                                   wire("10.0.0.5:0", 1),       wire("10.0.0.6:5000", 0),   wire("10.0.0.5:5000", 1),
                                   wire("[::]:5000", 2),        wire("10.0.0.7:5000", 6),   wire("10.0.0.8:5000", 1, std::string(33, 'f')),
                                   wire("not an address", 1)};
  auto tcp = wire("10.0.0.9:5000", 1);
  // Apart from this flag the candidate is as good as the one that is kept.
  tcp.set_tcp(true);
  list.push_back(tcp);
  ASSERT_TRUE(b.handle()->apply_remote_candidates_now(RemoteUpgrade{list, std::nullopt, 1}).has_value());
  std::vector<IceCandidate> kept;
  // No 'C', because the input carries no credentials.
  EXPECT_EQ(b.drained(&kept), "RA");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].addr, *SocketAddr::parse("10.0.0.5:5000"));
  EXPECT_EQ(kept[0].kind, CandidateKind::Host);
  EXPECT_EQ(kept[0].foundation, "f1");
  EXPECT_EQ(kept[0].priority, 100u);
}

TEST(Upgrade, LocalParametersStepTheGenerationOrReuseTheViewers) {
  UpgradeBench b;
  auto h = b.handle();
  auto first = h->local_upgrade_params_now();
  auto second = h->local_upgrade_params_now();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_NE(first->ufrag, second->ufrag);
  EXPECT_NE(first->pwd, second->pwd);
  EXPECT_EQ(second->ufrag, b.local_creds().ufrag);
  EXPECT_EQ(b.drained(), "RR");

  // The viewer restarts to 5 first: the host hands out 5 with the agent of
  // that restart, and 6 after.
  ASSERT_TRUE(h->apply_remote_candidates_now(RemoteUpgrade{{}, kViewer, 5}).has_value());
  // The candidate list was empty, yet an 'A' is queued for it.
  EXPECT_EQ(b.drained(), "RCA");
  // No restart this time: the viewer's generation 5 is handed out once as it stands, and the next
  // call steps on to 6.
  auto reused = h->local_upgrade_params_now();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->generation, 5u);
  EXPECT_EQ(reused->ufrag, b.local_creds().ufrag);
  EXPECT_EQ(b.drained(), "");
  EXPECT_EQ(h->local_upgrade_params_now()->generation, 6u);

  // At the top of the range nothing restarts.
  b.entry->ice->replace_agent(*ice::new_agent({}, false, false), std::numeric_limits<std::uint32_t>::max());
  // Discards the 'R' left by the step to 6.
  b.drained();
  EXPECT_EQ(h->local_upgrade_params_now()->generation, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(h->local_upgrade_params_now()->generation, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(b.drained(), "");
}

TEST(Upgrade, GoneAttemptsAndRacingRestarts) {
  UpgradeBench b;
  // Taken while the attempt is registered, to be used again after its removal.
  auto h = b.handle();
  EXPECT_EQ(AttemptRegistry::upgrade_handle(b.hv.host->state(), make_id(0x99)), nullptr);
  EXPECT_EQ(AttemptRegistry::upgrade_handle(std::weak_ptr<EndpointState>{}, b.id), nullptr);

  // Two restarts to one generation: exactly one agent wins.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  // All four threads ask for generation 7 while the agent is at 0; a call adds to the count only
  // if it did the restart itself.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { won += restart_ice(*b.entry, 7, {}) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(b.generation(), 7u);
  // The three losing calls queue nothing.
  EXPECT_EQ(b.drained(), "R");

  // The bench still holds the entry, so it stays alive; leaving the registry is enough to make
  // both calls below fail.
  b.hv.state().attempts.remove(b.id, b.entry.get());
  auto r = h->local_upgrade_params_now();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cancelled");
  // Valid credentials and a generation above 7 would otherwise be applied, so the error comes from
  // the removal.
  auto a = h->apply_remote_candidates_now(RemoteUpgrade{{}, kViewer, 9});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "cancelled");
}

}  // namespace
}  // namespace kova_net::testing
