// Route liveness on the manual clock: the first route, moves to a lower RTT,
// stalls and races, holds, suspects and the recreation of candidate pairs.
#include <gtest/gtest.h>

#include "kova_net/attempt/upgrade.hpp"
#include "route/route_fixture.hpp"

namespace kova_net::testing {
namespace {

using D = std::chrono::nanoseconds;

TEST(LivenessRules, WindowsHoldsAndRecreationFollowTheRtt) {
  struct Case {
    D rtt, a, w, f, s;
  };
  for (const Case& c : {Case{20ms, 150ms, 1500ms, 500ms, 170ms}, Case{400ms, 1200ms, 2400ms, 1200ms, 1600ms},
                        Case{0ms, 150ms, 1500ms, 500ms, 150ms}}) {
    const auto w = liveness_windows(c.rtt);
    EXPECT_EQ(w.a, c.a) << c.rtt.count();
    EXPECT_EQ(w.w, c.w) << c.rtt.count();
    EXPECT_EQ(w.f, c.f) << c.rtt.count();
    EXPECT_EQ(w.s, c.s) << c.rtt.count();
  }
  const std::vector<std::pair<std::uint32_t, D>> holds{{1, 10s}, {2, 20s}, {3, 40s}, {4, 60s}, {9, 60s}};
  for (auto [step, len] : holds) EXPECT_EQ(hold_length(step), len) << step;
  const std::vector<D> thresholds{5s, 15s, 30s, 90s, 150s, 210s};
  for (std::uint32_t n = 0; n < thresholds.size(); ++n) EXPECT_EQ(recreate_threshold(n), thresholds[n]) << n;
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(150ms), "150ms");
  EXPECT_EQ(route_text(kRelay), "Relay");
  EXPECT_EQ(route_text(kD1), "Direct(198.51.100.7:5001)");
}

TEST(LivenessFirstRoute, DirectAtOnceRelayOnlyAfterTheWait) {
  {
    RouteBench b;
    b.viewer_at({kV1});
    b.nominate(kV1);
    b.run(100ms);
    ASSERT_EQ(b.route(), kD1);
    EXPECT_EQ(b.first_route->get(), kD1);
    EXPECT_EQ(b.routes, std::vector<PathAddr>{kD1});
    EXPECT_EQ(b.switches("direct"), 1u);
  }
  struct Case {
    bool relay_usable;
    bool wait_start;
    D at;
    std::optional<PathAddr> expect;
  };
  for (const Case& c : {Case{true, true, 240ms, std::nullopt}, Case{true, true, 260ms, kRelay},
                        Case{true, false, 0ms, kRelay}, Case{false, true, 2s, std::nullopt}}) {
    RouteBench b;
    b.tick_every = 50ms;
    if (!c.wait_start) b.st.first_route_wait_start.reset();
    b.viewer_at({kV1});
    b.peers[kD1].up = false;
    b.relay(40ms, c.relay_usable);
    b.run(c.at);
    EXPECT_EQ(b.route(), c.expect) << c.at.count();
    EXPECT_EQ(b.first_route->get(), c.expect);
  }
}

TEST(LivenessFirstRoute, RelayOnlyOnceItsPeerIsThere) {
  RouteBench b;
  b.tick_every = 50ms;
  b.viewer_at({kV1});
  b.peers[kD1].up = false;
  b.relay_leg(40ms, false);
  b.run(1s);
  EXPECT_FALSE(b.st.relay_usable);
  EXPECT_EQ(b.route(), std::nullopt);
  b.leg_ready->send(true);
  b.run(50ms);
  EXPECT_TRUE(b.st.relay_usable);
  EXPECT_TRUE(b.handle->with([](IceHandleState& s) { return s.relay_added; }));
  EXPECT_EQ(b.route(), kRelay);
}

TEST(LivenessLowerRtt, RelayGivesWayToADirectRouteWithinTenMilliseconds) {
  struct Case {
    D direct_rtt;
    bool relay_answers;
    bool expect_direct;
  };
  for (const Case& c : {Case{49ms, true, true}, Case{51ms, true, false}, Case{200ms, false, true}}) {
    RouteBench b;
    b.viewer_at({kV1}, c.direct_rtt);
    b.peers[kD1].up = false;  // no direct path yet
    b.relay(40ms);
    b.peers[kRelay].up = c.relay_answers;
    b.run(300ms);
    ASSERT_EQ(b.route(), kRelay);
    b.peers[kD1].up = true;
    b.nominate(kV1);
    b.run(3s);
    EXPECT_EQ(b.route(), c.expect_direct ? kD1 : kRelay) << c.direct_rtt.count();
  }
}

// Current route kD1 at the connection's RTT of 100 ms; kD2 keeps answering
// with its own RTT.
void on_first_route(RouteBench& b, D d2_rtt) {
  b.connect();
  b.viewer_at({kV1, kV2});
  b.peers[kD1].rtt = 100ms;
  b.peers[kD2].rtt = d2_rtt;
  b.peers[kD1].chatter = b.peers[kD2].chatter = true;
  switch_path(b.st, kD1, "first route", b.now());
  b.read_events();
}

TEST(LivenessLowerRtt, DirectToDirectNeedsThreeSecondsOfA20PercentGain) {
  {
    RouteBench b;
    on_first_route(b, 79ms);
    // The checks take a moment to succeed; then the 3 s run.
    ASSERT_TRUE(b.run_until([&] { return b.st.pending_better.has_value(); }, 2s));
    const Instant since = b.st.pending_better->second;
    ASSERT_TRUE(b.run_until([&] { return b.route() == kD2; }, 4s));
    EXPECT_EQ(b.now() - since, D(3s));
  }
  {
    RouteBench b;
    on_first_route(b, 81ms);
    b.run(10s);
    EXPECT_EQ(b.route(), kD1);
    EXPECT_FALSE(b.st.pending_better.has_value());
  }
  {
    // One tick without the gain starts the 3 s again.
    RouteBench b;
    on_first_route(b, 79ms);
    ASSERT_TRUE(b.run_until([&] { return b.st.pending_better.has_value(); }, 2s));
    b.run(2s);
    b.quic_rtt = 90ms;
    b.run(10ms);
    EXPECT_FALSE(b.st.pending_better.has_value());
    b.quic_rtt = 100ms;
    b.run(2s);
    EXPECT_EQ(b.route(), kD1);
    b.run(1100ms);
    EXPECT_EQ(b.route(), kD2);
  }
}

// Connected on kD1 (20 ms) with the relay (40 ms) as fallback, traffic on.
void connected_direct(RouteBench& b, bool with_leg = false) {
  b.viewer_at({kV1}, 20ms);
  if (with_leg) {
    b.relay_leg(40ms, true);
    b.run(20ms);
  } else {
    b.relay(40ms);
  }
  b.nominate(kV1);
  b.run(200ms);
  EXPECT_EQ(b.route(), kD1);
  b.connect();
  b.quic_rtt = 20ms;
  b.traffic = true;
  b.run(1s);
  b.routes.clear();
}

TEST(LivenessStall, SilenceAloneIsNoStall) {
  RouteBench b;
  connected_direct(b);
  b.traffic = false;
  b.run(50ms);  // the last answers arrive
  b.peers[kD1].up = false;
  b.run(3s);
  EXPECT_EQ(b.route(), kD1);
  EXPECT_TRUE(b.notices.empty());
  EXPECT_FALSE(b.st.current_race.has_value());
}

TEST(LivenessStall, DeadDirectRouteWithLiveRelayFailsOverWithAHold) {
  RouteBench b;
  connected_direct(b, true);
  const Instant down = b.now();
  b.peers[kD1].up = false;
  ASSERT_TRUE(b.run_until([&] { return b.route() == kRelay; }, 3s));
  // Refreshed when the race started and again when it failed over.
  EXPECT_EQ(b.refreshes(), 2u);
  EXPECT_LT(b.now() - down, D(1s));  // the race ends on the relay's answer, well before W
  EXPECT_EQ(b.notices, std::vector<std::string>{"path suspect"});
  EXPECT_EQ(b.routes, std::vector<PathAddr>{kRelay});
  ASSERT_TRUE(b.st.holds.contains(kD1));
  EXPECT_EQ(b.st.holds[kD1].count, 1u);
  EXPECT_EQ(b.st.holds[kD1].until - b.st.holds[kD1].since, D(10s));
  EXPECT_EQ(b.sink->counts.count("kova.net.path_stall"), 0u);

  // The link returns and the viewer's keepalives are heard again; the
  // connection goes back once the hold is over.
  b.peers[kD1].up = true;
  b.peers[kD1].chatter = true;
  ASSERT_TRUE(b.run_until([&] { return b.route() == kD1; }, 15s));
  EXPECT_GE(b.now(), b.st.holds[kD1].until);
  EXPECT_EQ(b.routes, (std::vector<PathAddr>{kRelay, kD1}));
  EXPECT_TRUE(b.st.suspects.empty());
}

// The direct route comes back while the connection is relayed and the viewer
// stays quiet on it: the recreated pairs succeed during the hold, and the
// connection goes back at the first tick the hold allows.
TEST(LivenessStall, ARouteThatAnsweredOnTheRelayIsTakenWhenItsHoldEnds) {
  RouteBench b;
  connected_direct(b, true);
  b.peers[kD1].up = false;
  ASSERT_TRUE(b.run_until([&] { return b.route() == kRelay; }, 3s));
  ASSERT_TRUE(b.st.holds.contains(kD1));
  const Instant until = b.st.holds[kD1].until;
  b.peers[kD1].up = true;
  ASSERT_TRUE(b.run_until([&] { return b.route() == kD1; }, 30s));
  EXPECT_GE(b.now(), until);
  EXPECT_LT(b.now() - until, D(50ms));  // not at the next recreation, 5 s later
  EXPECT_EQ(b.routes, (std::vector<PathAddr>{kRelay, kD1}));
}

TEST(LivenessStall, RouteThatSpeaksAgainDuringTheRaceStays) {
  RouteBench b;
  connected_direct(b);
  b.peers[kRelay].up = false;  // no evidence from the relay side
  b.peers[kD1].up = false;
  ASSERT_TRUE(b.run_until([&] { return b.st.current_race.has_value(); }, 2s));
  b.peers[kD1].up = true;
  b.peers[kD1].chatter = true;
  b.run(50ms);
  EXPECT_FALSE(b.st.current_race.has_value());
  EXPECT_EQ(b.route(), kD1);
  EXPECT_EQ(b.sink->counts["kova.net.path_stall"], 1u);
  EXPECT_TRUE(b.routes.empty());
}

TEST(LivenessStall, NothingAnsweringWithinWFailsWithoutHold) {
  RouteBench b;
  connected_direct(b);
  b.peers[kRelay].up = false;
  b.peers[kD1].up = false;
  ASSERT_TRUE(b.run_until([&] { return b.st.current_race.has_value(); }, 2s));
  const Instant started = b.st.current_race->started;
  ASSERT_TRUE(b.run_until([&] { return b.route() == kRelay; }, 3s));
  EXPECT_GE(b.now() - started, liveness_windows(20ms).w);
  EXPECT_FALSE(b.st.holds.contains(kD1));
  EXPECT_TRUE(b.st.suspects.contains(kD1));
}

TEST(LivenessHolds, RepeatedFailuresSoonAfterChoiceDoubleTheHold) {
  struct Case {
    std::optional<HoldRecord> prior;  // relative: since = now - since_ago
    D since_ago;
    D selected_ago;
    std::uint32_t step;
    D length;
  };
  const std::vector<Case> cases{
      {std::nullopt, 0s, 10s, 1, 10s},
      {HoldRecord{{}, 1, {}}, 100s, 30s, 2, 20s},
      {HoldRecord{{}, 2, {}}, 100s, 30s, 3, 40s},
      {HoldRecord{{}, 3, {}}, 100s, 30s, 4, 60s},
      {HoldRecord{{}, 5, {}}, 100s, 30s, 6, 60s},
      {HoldRecord{{}, 3, {}}, 100s, 60s, 1, 10s},   // the route lasted 60 s
      {HoldRecord{{}, 3, {}}, 300s, 30s, 1, 10s},   // the last hold is 300 s old
  };
  for (const Case& c : cases) {
    RouteBench b;
    b.clock.advance(1000s);
    b.st.route_selected_at = b.now() - c.selected_ago;
    if (c.prior) {
      HoldRecord h = *c.prior;
      h.since = b.now() - c.since_ago;
      h.until = h.since + 10s;
      b.st.holds[kD1] = h;
    }
    fail_route(b.st, b.now(), kD1, true);
    ASSERT_TRUE(b.st.holds.contains(kD1));
    EXPECT_EQ(b.st.holds[kD1].count, c.step) << c.since_ago.count() << " " << c.selected_ago.count();
    EXPECT_EQ(b.st.holds[kD1].until - b.now(), c.length);
    EXPECT_TRUE(b.st.suspects.contains(kD1));
  }
  // Without the hold flag, or for the relay, nothing is held.
  RouteBench b;
  fail_route(b.st, b.now(), kD1, false);
  fail_route(b.st, b.now(), kRelay, true);
  EXPECT_TRUE(b.st.holds.empty());
}

TEST(LivenessSuspects, ASuspectThatSpeaksAgainIsClearedAndChosen) {
  RouteBench b;
  b.connect();
  b.viewer_at({kV1, kV2});
  b.peers[kD2].up = false;
  b.peers[kD1].chatter = true;
  b.run(500ms);
  b.st.mark_suspect(kD1, b.now());
  EXPECT_NE(best_direct_route(b.st, b.now()).value_or(RouteCandidate{kRelay, {}}).addr, kD1);
  b.run(20ms);
  EXPECT_FALSE(b.st.suspects.contains(kD1));
  ASSERT_TRUE(best_direct_route(b.st, b.now()).has_value());
  EXPECT_EQ(best_direct_route(b.st, b.now())->addr, kD1);
}

// The viewer restarts ICE with a new generation while the connection runs
// on the relay; the new agent finds the direct route again.
TEST(LivenessRestart, ANewGenerationFindsTheDirectRoute) {
  RouteBench b;
  b.viewer_at({kV1});
  b.peers[kD1].up = false;
  b.relay(40ms);
  ASSERT_TRUE(b.run_until([&] { return b.route() == kRelay; }, 1s));
  const IceCredentials old_local = b.handle->with([](IceHandleState& s) { return s.agent.local_credentials(); });

  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<AttemptEvent>();
  AttemptEntry entry(b.conn, b.handle, std::move(tx), false);
  const auto host_cand = IceCandidate::new_local(CandidateKind::Host, b.host_addr, 0);
  ASSERT_TRUE(restart_ice(entry, 1, std::span(&host_cand, 1)));
  EXPECT_FALSE(restart_ice(entry, 1, std::span(&host_cand, 1)));
  EXPECT_TRUE(rx.try_recv().has_value());  // IceRestarted
  EXPECT_NE(b.handle->with([](IceHandleState& s) { return s.agent.local_credentials(); }).ufrag, old_local.ufrag);
  // What the driver does on the restart and the viewer's new parameters.
  b.run_ice([&](IceHandleState& s) { ice::add_relay_candidate(s, b.now()); });
  b.viewer_creds = IceCredentials{"vwrgen1", "viewergenerationonepwd"};
  b.peers[kD1].up = true;
  b.viewer_at({kV1});
  b.run(200ms);
  b.nominate(kV1);
  ASSERT_TRUE(b.run_until([&] { return b.route() == kD1; }, 3s));
  EXPECT_EQ(b.routes.back(), kD1);
  EXPECT_EQ(b.handle->with([](IceHandleState& s) { return s.generation; }), 1u);
}

TEST(LivenessRecreate, PairsAreFormedAgainOnTheRelaySchedule) {
  RouteBench b;
  b.tick_every = 50ms;
  b.viewer_at({kV1});
  b.peers[kD1].up = false;
  b.relay(40ms);
  ASSERT_TRUE(b.run_until([&] { return b.route() == kRelay; }, 1s));
  ASSERT_TRUE(b.run_until([&] { return b.st.relay_since.has_value(); }, 1s));
  const Instant since = *b.st.relay_since;
  std::vector<D> at;
  std::uint32_t seen = 0;
  while (b.now() - since < D(151s)) {
    b.run(50ms);
    if (b.st.recreate_count != seen) {
      seen = b.st.recreate_count;
      at.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.now() - since));
    }
  }
  EXPECT_EQ(at, (std::vector<D>{5s, 15s, 30s, 90s, 150s}));
  EXPECT_EQ(b.route(), kRelay);
}

}  // namespace
}  // namespace kova_net::testing
