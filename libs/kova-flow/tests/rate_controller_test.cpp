#include "kova_flow/rate_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "test_time.hpp"

namespace kova_flow {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using testing::T0;

// Sends and reports packets with chosen one-way delays on an explicit clock:
// the viewer's clock runs 5 s ahead, so owd carries a constant offset.
struct Feed {
  RateController rc{T0};
  std::uint64_t seq = 0;
  std::vector<FeedbackResult> pending;

  FeedbackResult packet(std::int64_t send_us, std::int64_t owd_us, bool received = true, std::uint64_t size = 1000) {
    FeedbackResult r;
    r.received = received;
    r.send_time = T0 + microseconds(send_us);
    r.arrival_us = send_us + 5'000'000 + owd_us;
    r.seq = ++seq;
    r.size = size;
    return r;
  }
  void add(std::int64_t send_us, std::int64_t owd_us, bool received = true, std::uint64_t size = 1000) {
    pending.push_back(packet(send_us, owd_us, received, size));
  }
  // Reports what is pending at `send_us` + owd (+ 1 ms).
  void report(std::int64_t at_us, std::uint16_t mark = 0) {
    rc.on_feedback(pending, mark, T0 + microseconds(at_us));
    pending.clear();
  }
  // One packet every `step_us` from `from_us` for `count` packets, each
  // reported alone; owd(i) gives its queueing delay.
  void run(std::int64_t from_us, int count, std::int64_t step_us, const std::function<std::int64_t(int)>& owd,
           const std::function<bool(int)>& lost = nullptr) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t s = from_us + i * step_us;
      const std::int64_t d = 20'000 + owd(i);
      add(s, d, !(lost && lost(i)));
      report(s + d);
    }
  }
};

// ---- Delay and overuse ------------------------------------------------------

TEST(RateDelay, TrendTriggersOveruseOnlyForGrowingDelay) {
  struct Case {
    const char* name;
    std::function<std::int64_t(int)> owd;
    bool overuse;
  };
  const std::vector<Case> cases = {
      {"flat", [](int) { return 0; }, false},
      {"jitter without growth", [](int i) { return (i % 2) * 3'000; }, false},
      {"slow growth", [](int i) { return i * 100; }, false},
      {"growing 2 ms per packet", [](int i) { return i * 2'000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.rc.queue_threshold = seconds(10);  // the trend alone decides
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
      f.run(i * 10'000, 1, 10'000, [&](int) { return c.owd(i); });
      seen = f.rc.detector == Detector::Overuse;
      // No trend exists before 20 points, so nothing fires that early.
      if (i < 22) {
        EXPECT_FALSE(seen) << i;
      }
    }
    EXPECT_EQ(seen, c.overuse);
    if (c.overuse) {
      EXPECT_LT(f.rc.rate, 2'000'000);
      EXPECT_EQ(f.rc.state, ControlState::Hold);
      EXPECT_TRUE(f.rc.last_overuse);
    } else {
      EXPECT_GT(f.rc.rate, 2'000'000);
    }
  }
}

TEST(RateDelay, QueueDelayOveruseCutsOncePerDecreaseSpacing) {
  Feed f;
  f.rc.queue_threshold = seconds(1);
  f.rc.rtt = milliseconds(50);
  f.run(0, 20, 10'000, [](int) { return 0; });
  // 30 ms of queue built in 3 ms steps (no stall), standing for 150 ms.
  f.run(200'000, 10, 10'000, [](int i) { return (i + 1) * 3'000; });
  f.run(300'000, 15, 10'000, [](int) { return 30'000; });
  EXPECT_EQ(f.rc.queue_delay, milliseconds(30));
  f.rc.queue_threshold = milliseconds(20);
  // Overuse at every group (every 10 ms): one cut per 100 ms (rtt below it).
  std::vector<int> cuts;
  for (int i = 0; i < 35; ++i) {
    const double before = f.rc.rate;
    f.run(450'000 + i * 10'000, 1, 10'000, [](int) { return 30'000; });
    if (f.rc.rate < before) cuts.push_back(i);
  }
  ASSERT_GE(cuts.size(), 3u);
  for (std::size_t i = 1; i < cuts.size(); ++i) EXPECT_EQ(cuts[i] - cuts[i - 1], 10);
}

// The queue the latest feedback measured (for the bulk streams beside the
// media) follows a rising queue at once, where the 100 ms minimum lags it;
// a feedback of lost packets only measures nothing, and a reset forgets it.
TEST(RateDelay, FeedbackDelayIsTheLatestFeedbacksLowestQueue) {
  Feed f;
  EXPECT_FALSE(f.rc.feedback_delay_at);
  f.run(0, 20, 10'000, [](int) { return 0; });
  EXPECT_EQ(f.rc.feedback_delay, milliseconds(0));
  // A queue rising 2 ms a packet (no stall): 20 ms after ten packets.
  f.run(200'000, 10, 10'000, [](int i) { return (i + 1) * 2'000; });
  EXPECT_EQ(f.rc.feedback_delay, milliseconds(20));
  EXPECT_LT(f.rc.queue_delay, milliseconds(20));
  // Two packets in one feedback: the lower one counts.
  f.add(300'000, 20'000 + 30'000);
  f.add(301'000, 20'000 + 24'000);
  f.report(360'000);
  EXPECT_EQ(f.rc.feedback_delay, milliseconds(24));
  EXPECT_EQ(f.rc.feedback_delay_at, T0 + microseconds(360'000));
  f.add(310'000, 0, false);
  f.report(370'000);
  EXPECT_EQ(f.rc.feedback_delay_at, T0 + microseconds(360'000));
  f.rc.reset(false, T0 + seconds(1), 2'000'000);
  EXPECT_FALSE(f.rc.feedback_delay_at);
}

TEST(RateDelay, StallOpensOnlyFromAStepOf25ms) {
  for (const std::int64_t step : {24'999, 25'000}) {
    Feed f;
    f.run(0, 10, 10'000, [](int) { return 0; });
    f.run(100'000, 1, 10'000, [&](int) { return step; });
    EXPECT_EQ(f.rc.stall_open(), step >= 25'000) << step;
  }
}

TEST(RateDelay, StallCancelRecoveryAndGiveUp) {
  // Two more jumps within the countdown: jitter, the stall closes untouched.
  {
    Feed f;
    f.run(0, 10, 10'000, [](int) { return 0; });
    f.run(100'000, 3, 10'000, [](int i) { return (i + 1) * 30'000; });
    EXPECT_FALSE(f.rc.stall_open());
  }
  // Recovery brings back the rate of when it opened (never lowers it).
  {
    Feed f;
    f.run(0, 10, 10'000, [](int) { return 0; });
    f.run(100'000, 1, 10'000, [](int) { return 40'000; });
    ASSERT_TRUE(f.rc.stall_open());
    const double at_open = f.rc.stall_rate;
    f.rc.rate = 500'000;
    f.run(110'000, 1, 10'000, [](int) { return 5'000; });
    EXPECT_FALSE(f.rc.stall_open());
    EXPECT_DOUBLE_EQ(f.rc.rate, at_open);
    EXPECT_EQ(f.rc.state, ControlState::Hold);
  }
  // A new level that stays more than 2.5 s becomes the baseline.
  for (const int ms : {2'400, 2'600}) {
    Feed f;
    f.run(0, 10, 10'000, [](int) { return 0; });
    f.run(100'000, ms / 50 + 1, 50'000, [](int) { return 40'000; });
    EXPECT_EQ(f.rc.stall_open(), ms < 2'500) << ms;
    if (ms > 2'500) {
      EXPECT_EQ(f.rc.queue_delay, Duration::zero());
    }
  }
}

TEST(RateDelay, PacketGroupsJoinBySendSpacingOrBurstArrival) {
  struct Case {
    std::int64_t send_us, arrival_after_us;  // against a group opened at send 0, arrival 0
    bool joins;
  };
  const Case cases[] = {
      {3'000, 10'000, true},  // within 5 ms of the group's first send
      {6'000, 4'000, true},   // sent 6 ms later but arrived within 5 ms, earlier than spaced
      {6'000, 7'000, false},  // arrived later than its spacing implies
      {6'000, 5'000, false},  // not within 5 ms of the last arrival
  };
  for (const auto& c : cases) {
    Feed f;
    f.add(0, 0);
    f.add(c.send_us, c.arrival_after_us - c.send_us);
    f.report(50'000);
    EXPECT_EQ(f.rc.group.last_send_us == c.send_us && f.rc.group.first_send_us == 0, c.joins) << c.send_us;
  }
}

// ---- Feedback timeout, probes and reset -----------------------------------

TEST(RateTimeout, HalvesWhileFeedbackStaysAwayThenRestores) {
  Feed f;
  f.rc.rate = 8'000'000;
  f.rc.rtt = milliseconds(100);
  f.run(0, 5, 10'000, [](int) { return 0; });
  const Instant last = *f.rc.last_feedback;
  const double held = f.rc.rate;
  f.rc.on_feedback_timeout(last + milliseconds(300));
  EXPECT_DOUBLE_EQ(f.rc.rate, held);
  f.rc.on_feedback_timeout(last + milliseconds(300) + nanoseconds(1));
  EXPECT_DOUBLE_EQ(f.rc.rate, held / 2);
  f.rc.on_feedback_timeout(last + milliseconds(350));  // spaced by the rtt
  EXPECT_DOUBLE_EQ(f.rc.rate, held / 2);
  for (int i = 1; i <= 10; ++i) f.rc.on_feedback_timeout(last + milliseconds(300 + 100 * i) + nanoseconds(1));
  EXPECT_DOUBLE_EQ(f.rc.rate, f.rc.min_rate);
  EXPECT_DOUBLE_EQ(*f.rc.pending_restore, held);

  // The next feedback restores; losses of packets sent before it are ignored.
  f.add(60'000, 0, false);
  f.report(2'000'000);
  EXPECT_DOUBLE_EQ(f.rc.rate, held);
  EXPECT_TRUE(f.rc.restored);
  EXPECT_EQ(f.rc.loss_window.size(), 0u);
}

TEST(RateTimeout, StallRateIsWhatComesBack) {
  Feed f;
  f.rc.rate = 6'000'000;
  f.run(0, 10, 10'000, [](int) { return 0; });
  f.run(100'000, 1, 10'000, [](int) { return 40'000; });
  ASSERT_TRUE(f.rc.stall_open());
  const double at_open = f.rc.stall_rate;
  f.rc.rate = 1'000'000;
  f.rc.on_feedback_timeout(*f.rc.last_feedback + seconds(1));
  EXPECT_DOUBLE_EQ(*f.rc.pending_restore, at_open);
}

TEST(RateProbe, ResultsRaiseTheRateOnlyWhenMeasurable) {
  struct Case {
    const char* name;
    std::int64_t arrival_step_us;  // between probe packets
    bool recent_overuse;
    double expect;
  };
  // 10 packets of 1,250 bytes 1 ms apart: 9 × 10,000 bits over 9 ms = 10 Mbit/s.
  const Case cases[] = {
      {"measured", 1'000, false, 0.9 * 10'000'000},
      {"zero receive span", 0, false, 2'000'000},
      {"after an overuse", 1'000, true, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.rc.probes[7] = ProbeCluster{.expected = 10, .target = 20'000'000};
    if (c.recent_overuse) f.rc.last_overuse = T0;
    for (int i = 0; i < 10; ++i) {
      auto r = f.packet(i * 1'000, i * (c.arrival_step_us - 1'000), true, 1'250);
      r.kind = 1;
      r.cluster = 7;
      f.pending.push_back(r);
    }
    f.report(100'000);
    EXPECT_NEAR(f.rc.rate, c.expect, 1);
    EXPECT_FALSE(f.rc.probes.contains(7));
    EXPECT_EQ(f.rc.probe_again, c.expect > 2'200'000);
  }
}

TEST(RateReset, RestartsFromTheStartRateOrKeepsALowerOne) {
  Feed f;
  EXPECT_DOUBLE_EQ(f.rc.reset(false, T0, 10'000'000), 10'000'000);  // no feedback yet
  f.run(0, 30, 10'000, [](int i) { return (i % 5) * 1'000; }, [](int i) { return i % 7 == 0; });
  f.rc.rate = 3'000'000;
  f.rc.threshold = 40;
  EXPECT_DOUBLE_EQ(f.rc.reset(false, T0 + seconds(1), 10'000'000), 3'000'000);
  EXPECT_DOUBLE_EQ(f.rc.reset(true, T0 + seconds(1), 10'000'000), 10'000'000);
  EXPECT_EQ(f.rc.threshold, 12.5);
  EXPECT_TRUE(f.rc.loss_window.empty());
  EXPECT_TRUE(f.rc.short_min.empty());
  EXPECT_TRUE(f.rc.bins.empty());
  EXPECT_EQ(f.rc.reset_time, T0 + seconds(1));
}

// ---- Loss control and the policer ------------------------------------------

TEST(RateLoss, LossRatioRunsAndClusters) {
  Feed f;
  for (int i = 0; i < 9; ++i) f.add(i * 1'000, 0, i >= 4);
  f.report(20'000);
  EXPECT_FALSE(f.rc.loss_ratio());  // nine records: undefined
  f.add(9'000, 0);
  f.report(21'000);
  EXPECT_DOUBLE_EQ(*f.rc.loss_ratio(), 0.4);
  // Four lost in a row, closed by an arrival: one burst, from the first
  // loss's send time to the arrival's.
  ASSERT_EQ(f.rc.bursts.size(), 1u);
  EXPECT_EQ(f.rc.bursts[0].second, milliseconds(4));

  // Losses at 10, 12, 15, 19: gaps 2 and 3 cluster, gap 4 does not.
  Feed g;
  std::vector<bool> clustered;
  for (const std::uint64_t s : {10, 12, 15, 19}) {
    auto r = g.packet(static_cast<std::int64_t>(s) * 1'000, 0, false);
    r.seq = s;
    g.pending.push_back(r);
    g.report(100'000);
    clustered.push_back(g.rc.losses.back().second);
  }
  EXPECT_EQ(clustered, (std::vector<bool>{false, true, true, false}));
}

TEST(RateLoss, RandomLossKeepsRisingAndPolicedLossIsHeld) {
  // 250 ms bins alternate 50 and 100 packets of 1,000 bytes (1.6 and
  // 3.2 Mbit/s); the pattern decides which packets are lost.
  struct Case {
    const char* name;
    std::function<bool(int bin, int i)> lost;
    bool policer;
  };
  const std::vector<Case> cases = {
      {"random 5 %", [](int, int i) { return i % 20 == 7; }, false},
      {"policed above 2.4 Mbit/s", [](int bin, int i) { return bin % 2 == 1 && i % 4 == 3; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.rc.policer_enabled = true;
    f.rc.rate = 5'000'000;
    double lowest = f.rc.rate;
    for (int bin = 0; bin < 16; ++bin) {
      const int n = bin % 2 == 0 ? 50 : 100;
      const std::int64_t step = 250'000 / n;
      for (int i = 0; i < n; ++i) {
        const std::int64_t s = bin * 250'000 + i * step;
        f.add(s, 20'000, !c.lost(bin, i));
        if (i % 5 == 4) f.report(s + 21'000);
      }
      lowest = std::min(lowest, f.rc.rate);
    }
    const Instant now = *f.rc.last_feedback;
    EXPECT_EQ(f.rc.policer().detected, c.policer);
    EXPECT_EQ(f.rc.policer_hold_active(now), c.policer);
    if (c.policer) {
      EXPECT_NEAR(f.rc.policer_rate, 2'400'000, 1);
      EXPECT_LE(f.rc.rate, 2'400'000);
      EXPECT_EQ(f.rc.random_loss, 0);
    } else {
      EXPECT_GT(f.rc.rate, 5'000'000);  // loss without a congestion sign
      EXPECT_GT(f.rc.random_loss, 0.02);
      EXPECT_FALSE(f.rc.last_loss_cut);
    }
  }
}

TEST(RatePolicer, DetectorNeedsEnoughBinsAndASplit) {
  const auto bins_of = [](int count, std::uint32_t packets, bool policed) {
    std::deque<SendBin> b;
    for (int i = 0; i < count; ++i) {
      const bool fast = i % 2 == 1;
      b.push_back({i, (fast ? 2 : 1) * packets * 1000ull, packets, fast && policed ? packets / 4 : 0});
    }
    // The newest two bins are still filling and never count.
    b.push_back({count, 1, 1, 1});
    b.push_back({count + 1, 1, 1, 1});
    return b;
  };
  struct Case {
    const char* name;
    std::deque<SendBin> bins;
    bool detected;
  };
  const Case cases[] = {
      {"eight bins, one split", bins_of(8, 80, true), true},
      {"seven bins", bins_of(7, 80, true), false},
      {"19-packet bins unused", bins_of(16, 19, true), false},
      {"too few packets per part", bins_of(8, 40, true), false},
      {"no loss", bins_of(8, 80, false), false},
  };
  for (const auto& c : cases) {
    const auto v = detect_policer(c.bins);
    EXPECT_EQ(v.detected, c.detected) << c.name;
    if (c.detected) {
      EXPECT_NEAR(v.rate, 2 * 80'000 * 8 * 4 * 0.75, 1e-6) << c.name;  // delivered by the fast bins
    }
  }
}

TEST(RatePolicer, RepeatedDetectionsDoubleTheHold) {
  Feed f;
  f.rc.policer_enabled = true;
  // Drive the policer step directly with bins of chosen rates.
  const auto detect_at = [&](Instant now, double policed) {
    f.rc.bins.clear();
    const auto per_bin = static_cast<std::uint64_t>(policed / 0.75 / 32);
    for (int i = 0; i < 10; ++i) {
      const bool fast = i % 2 == 1;
      f.rc.bins.push_back({i, fast ? per_bin : per_bin / 2, 80, fast ? 20u : 0u});
    }
    f.rc.last_loss_cut = now;
    f.rc.on_feedback({}, 0, now);
  };
  detect_at(T0, 4'000'000);
  EXPECT_EQ(f.rc.policer_hold, seconds(10));
  detect_at(T0 + seconds(11), 4'400'000);
  EXPECT_EQ(f.rc.policer_hold, seconds(20));
  detect_at(T0 + seconds(32), 2'000'000);
  EXPECT_EQ(f.rc.policer_hold, seconds(10));
}

TEST(RateLoss, EpisodeTurnsBenignOnceHalvingLeavesTheLoss) {
  Feed f;
  f.rc.rate = 10'000'000;
  f.rc.rtt = milliseconds(10);
  // 100 packets per 100 ms; 20 % lost, then 15 %.
  std::vector<double> rates;
  std::vector<bool> benign;
  for (int round = 0; round < 40; ++round) {
    const int every = round < 1 ? 5 : 7;  // 20 % then ~14 %
    for (int i = 0; i < 100; ++i) {
      const std::int64_t s = (round * 100 + i) * 1'000;
      f.add(s, 20'000, i % every != 0);
    }
    f.report((round + 1) * 100'000 + 21'000);
    rates.push_back(f.rc.rate);
    benign.push_back(f.rc.episode_benign);
  }
  // Cuts go on until the rate is halved; the loss stays, so it is not ours:
  // the episode turns benign and the rate no longer falls (it may rise).
  const auto first = static_cast<std::size_t>(std::find(benign.begin(), benign.end(), true) - benign.begin());
  ASSERT_LT(first, benign.size());
  EXPECT_LE(rates[first], 5'000'000);
  EXPECT_GT(rates[first - 1], rates[first] - 1);
  for (std::size_t i = first + 1; i < rates.size(); ++i) {
    EXPECT_TRUE(benign[i]);
    EXPECT_GE(rates[i], rates[i - 1]);
  }
}

// ---- Competitive mode -------------------------------------------------------

TEST(RateCompetitive, StandingQueueEntersUnlessStableOrHeld) {
  struct Case {
    const char* name;
    std::function<std::int64_t(int)> queue;  // while the queue stands
    bool hold_on_loss;
    bool enters;
  };
  const std::vector<Case> cases = {
      {"moving queue", [](int i) { return (i / 50) % 2 == 0 ? 16'000 : 36'000; }, false, true},
      {"moving queue, hold on loss", [](int i) { return (i / 50) % 2 == 0 ? 16'000 : 36'000; }, true, false},
      {"stable queue", [](int) { return 20'000; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.rc.hold_on_loss = c.hold_on_loss;
    f.rc.queue_threshold = seconds(10);
    f.run(0, 100, 10'000, [](int) { return 0; });
    // The queue builds in small steps (no stall) and then stands.
    f.run(1'000'000, 20, 10'000, [](int i) { return i * 800; });
    f.rc.app_limited = true;  // the window decides without waiting for a cut
    f.run(1'200'000, 400, 10'000, c.queue);
    EXPECT_EQ(f.rc.competitive, c.enters);
    EXPECT_EQ(f.rc.competitive_entries, c.enters ? 1u : 0u);
    if (!c.enters && !c.hold_on_loss) {
      EXPECT_LT(f.rc.queue_delay60, milliseconds(15));  // re-baselined
    }
    if (!c.enters) continue;
    // A queue below 5 ms for 1 s ends the mode.
    f.run(5'200'000, 90, 10'000, [](int) { return 0; });
    EXPECT_TRUE(f.rc.competitive);
    f.run(6'100'000, 20, 10'000, [](int) { return 0; });
    EXPECT_FALSE(f.rc.competitive);
  }
}

// ---- Snapshot -----------------------------------------------------------------

TEST(RateSnapshotTest, ReasonWordsInOrder) {
  struct Case {
    const char* word;
    std::function<void(RateController&)> set;
  };
  const Instant now = T0 + seconds(100);
  const std::vector<Case> cases = {
      {"competitive", [&](RateController& r) { r.competitive = true; r.policer_hold = seconds(10); r.policer_set = now; }},
      {"policer", [&](RateController& r) { r.policer_hold = seconds(10); r.policer_set = now; r.app_limited = true; }},
      {"app-limited", [](RateController& r) { r.app_limited = true; r.probing = true; }},
      {"probe", [](RateController& r) { r.probing = true; }},
      {"start", [](RateController&) {}},
      {"ceiling", [&](RateController& r) { r.last_feedback = now; r.path_cap = 5'000'000; r.rate = 4'960'000; }},
      {"delay", [&](RateController& r) { r.last_feedback = now; r.path_cap = 5'000'000; r.rate = 4'940'000; }},
      {"loss", [&](RateController& r) { r.last_feedback = now; r.last_loss_cut = now - milliseconds(1999); }},
      {"delay", [&](RateController& r) { r.last_feedback = now; r.last_loss_cut = now - seconds(2); }},
      {"delay", [&](RateController& r) { r.last_feedback = now; r.policer_hold = seconds(10); r.policer_set = now - seconds(10); }},
  };
  for (const auto& c : cases) {
    RateController r(T0);
    c.set(r);
    SnapshotInputs in;
    in.now = now;
    EXPECT_EQ(r.snapshot(in).reason_word(), c.word);
  }
}

TEST(RateSnapshotTest, FieldsForAFixedHistory) {
  Feed f;
  f.rc.path_cap = 5'000'000;
  f.rc.rate_limit = 300'000;
  // 100 packets, 10 ms apart; four lost in a row from the 70th (clustered
  // against a low loss ratio: bursty); a queue of 20 ms for the last 100 ms.
  f.run(0, 100, 10'000, [](int i) { return i >= 85 ? std::min((i - 84) * 4'000, 20'000) : 0; },
        [](int i) { return i >= 70 && i < 74; });
  SnapshotInputs in;
  in.now = *f.rc.last_feedback + milliseconds(10);
  in.backlog = milliseconds(200);
  in.rtt = milliseconds(30);
  in.expired = 4;
  in.repair_bytes_1s = 300;
  in.video_bytes_1s = 1'200;
  in.target_frame_rate = 60;
  const RateSnapshot s = f.rc.snapshot(in);
  EXPECT_DOUBLE_EQ(s.target, 300'000);
  EXPECT_DOUBLE_EQ(s.rate, f.rc.rate);
  EXPECT_EQ(*s.path_cap, 5'000'000);
  EXPECT_DOUBLE_EQ(s.loss, *f.rc.loss_ratio());
  EXPECT_NEAR(s.loss, 0.04, 0.001);
  EXPECT_EQ(s.qdelay, milliseconds(20));
  EXPECT_DOUBLE_EQ(s.pushback, 0.75);
  EXPECT_DOUBLE_EQ(s.repair_ratio, 0.25);
  EXPECT_TRUE(s.bursty);
  EXPECT_EQ(s.longest_burst, milliseconds(40));
  EXPECT_FALSE(s.stall);
  EXPECT_FALSE(s.feedback_stale);
  EXPECT_FALSE(s.policer_remaining);
  EXPECT_EQ(s.expired, 4u);
  EXPECT_EQ(s.target_frame_rate, 60u);
  EXPECT_EQ(s.reason_word(), "ceiling");

  in.now += seconds(1);
  EXPECT_TRUE(f.rc.snapshot(in).feedback_stale);
}

TEST(RateSnapshotTest, PushbackAndOneSecondSums) {
  EXPECT_DOUBLE_EQ(pushback_for(milliseconds(50)), 1.0);
  EXPECT_DOUBLE_EQ(pushback_for(milliseconds(200)), 0.75);
  EXPECT_DOUBLE_EQ(pushback_for(seconds(1)), 0.5);
  ByteWindow w;
  w.entries = {{T0, 1}, {T0 + milliseconds(500), 10}, {T0 + seconds(2), 100}, {T0 + seconds(3), 1000}};
  EXPECT_EQ(one_second_sum(w, T0 + seconds(2)), 1100u);  // later entries count; stops at T0
  EXPECT_EQ(one_second_sum(w, T0 + milliseconds(1500)), 1110u);
}

}  // namespace
}  // namespace kova_flow
