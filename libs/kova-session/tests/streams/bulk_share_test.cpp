// The downloads' share of the link: the rate that yields to the media's
// queue, run against a bottleneck simulated in steps of the session's tick,
// and the host-wide share that carries the sessions' readings to each
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "kova_session/streams/bulk_share.hpp"
#include "kova_session/streams/transfer_pacer.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using kova_rt::Duration;
using kova_rt::Instant;

constexpr Instant kT0 = Instant(std::chrono::hours(1));
constexpr Duration kTick = 5ms;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

kova_flow::PathPressure reading(Instant measured, Duration queue) {
  kova_flow::PathPressure p;
  p.measured = measured;
  p.queue_delay = queue;
  return p;
}

// One bottleneck of `capacity` bytes a second with a drop-tail queue of
// 50 ms, carrying the media's `media` bytes a second and the downloads as
// their rate lets them (a transport that would send `transport` bytes a
// second). The media's feedback comes every 20 ms and tells of the queue as
// it stood 85 ms before (the way to the viewer and back, and the wait for
// the feedback).
struct Bottleneck {
  double capacity;
  double media;
  double transport;
  Duration base_rtt = 60ms;

  BulkRate rate;
  Instant now = kT0;
  double queue = 0;    // bytes
  double sent = 0;     // the downloads', all told
  double dropped = 0;  // bytes the full queue dropped
  std::uint64_t admitted = 0;
  std::deque<std::pair<Instant, double>> history;  // (when, queue in seconds)
  std::optional<kova_flow::PathPressure> last;
  bool measured = true;  // false: the media says nothing (no queue reading)

  double queue_s() const { return queue / capacity; }

  // Runs for `d`; returns the longest queue seen (seconds) and the bytes
  // the downloads sent.
  std::pair<double, double> run(Duration d) {
    double longest = 0;
    const double before = sent;
    for (const Instant end = now + d; now < end; now += kTick) {
      history.emplace_back(now, queue_s());
      while (history.size() > 1 && now - history[1].first >= 85ms) history.pop_front();
      if ((now - kT0) % 20ms == 0ms && measured) last = reading(now, std::chrono::duration_cast<Duration>(
                                                                         std::chrono::duration<double>(history.front().second)));
      const auto rtt = base_rtt + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(queue_s()));
      const std::uint64_t r = rate.step(now, measured ? last : std::nullopt, admitted, rtt);
      const double offered = std::min(r == TransferPacer::kUnlimited ? transport : static_cast<double>(r), transport);
      const double in = offered * secs(kTick);
      admitted += static_cast<std::uint64_t>(in);
      sent += in;
      queue += in + media * secs(kTick) - capacity * secs(kTick);
      queue = std::max(queue, 0.0);
      const double room = capacity * 0.050;
      if (queue > room) {
        dropped += queue - room;
        queue = room;
      }
      longest = std::max(longest, queue_s());
    }
    return {longest, sent - before};
  }
};

constexpr double kMbit = 1e6 / 8;

// Through links of every size, beside media that leave most of it: the
// downloads never fill the media's queue (no datagram is ever dropped), keep
// it short once they have found the link's rate (the first rise past it may
// stand longer: it shows a round and a feedback late), yet take most of
// what the media leave.
TEST(BulkRate, KeepsTheQueueShortAndTakesMostOfWhatTheMediaLeaves) {
  struct Row {
    double capacity_mbit;
    double media_mbit;
  };
  for (const Row row : {Row{2, 0.5}, Row{20, 0.5}, Row{20, 8}, Row{100, 4}}) {
    SCOPED_TRACE(row.capacity_mbit);
    Bottleneck b{row.capacity_mbit * kMbit, row.media_mbit * kMbit, 2 * row.capacity_mbit * kMbit};
    const auto [start_queue, start_sent] = b.run(4s);
    EXPECT_LT(start_queue, 0.045);
    const auto [queue, sent] = b.run(10s);
    EXPECT_LT(queue, 0.030);
    EXPECT_EQ(b.dropped, 0);
    EXPECT_GT(sent / 10, 0.7 * (b.capacity - b.media));
  }
}

// Once the media's queue goes away for good (the other traffic ends), the
// downloads take the link within a second or so.
TEST(BulkRate, TakesAFreedLinkQuickly) {
  Bottleneck b{20 * kMbit, 15 * kMbit, 40 * kMbit};
  b.run(10s);
  b.media = 0.5 * kMbit;
  const auto [queue, sent] = b.run(1500ms);
  EXPECT_LT(queue, 0.045);
  const auto [later_queue, later] = b.run(2s);
  EXPECT_LT(later_queue, 0.045);
  EXPECT_EQ(b.dropped, 0);
  EXPECT_GT(later / 2, 0.7 * (b.capacity - b.media));
}

// Media that fill the link leave the downloads their floor: they never
// stall, however long the queue stands.
TEST(BulkRate, NeverStallsBelowTheFloor) {
  Bottleneck b{2 * kMbit, 2.2 * kMbit, 4 * kMbit};
  b.run(2s);
  const auto [queue, sent] = b.run(10s);
  EXPECT_GT(queue, 0.040);
  EXPECT_GE(sent, 10 * BulkRate::kFloor * 0.95);
  ASSERT_TRUE(b.rate.rate());
  EXPECT_GE(*b.rate.rate(), BulkRate::kFloor);
}

// Without a queue (a long link that loses datagrams at random: the media
// see loss, but no queue and no loss cut) the rate never holds the
// downloads back: they go at the transport's own pace. With no reading at
// all the pacer is unlimited.
TEST(BulkRate, NoQueueNeverHoldsTheDownloadsBack) {
  Bottleneck b{1000 * kMbit, 1 * kMbit, 30 * kMbit};
  b.run(2s);
  const auto [queue, sent] = b.run(5s);
  EXPECT_EQ(queue, 0);
  EXPECT_NEAR(sent / 5, b.transport, b.transport * 0.01);
  b.measured = false;
  BulkRate fresh;
  EXPECT_EQ(fresh.step(kT0, std::nullopt, 0, 60ms), TransferPacer::kUnlimited);
  // A reading older than half a second counts as none.
  EXPECT_EQ(fresh.step(kT0 + 1s, reading(kT0 + 1s - kPressureFresh - 1ms, 40ms), 0, 60ms), TransferPacer::kUnlimited);
}

// The media's overuse and its loss cut hold the downloads back even while
// the queue is still short; the cut is from what the downloads sent, and
// no second one comes before the first could show.
TEST(BulkRate, OveruseAndLossCutsHoldTheDownloadsBackOnce) {
  for (const bool overuse : {true, false}) {
    SCOPED_TRACE(overuse ? "overuse" : "loss cut");
    BulkRate r;
    Instant now = kT0;
    std::uint64_t admitted = 0;
    auto p = reading(now, 0ms);
    // A second at 1 MB/s with no queue.
    for (; now < kT0 + 1s; now += kTick) {
      p.measured = now;
      admitted += 5'000;
      (void)r.step(now, p, admitted, 60ms);
    }
    const double before = *r.rate();
    (overuse ? p.last_overuse : p.last_loss_cut) = now;
    p.measured = now;
    admitted += 5'000;
    const auto cut = static_cast<double>(r.step(now, p, admitted, 60ms));
    EXPECT_NEAR(cut, 0.85 * std::min(before, 1'000'000.0), 20'000);
    now += kTick;
    admitted += 5'000;
    EXPECT_EQ(static_cast<double>(r.step(now, p, admitted, 60ms)), cut);
  }
}

// Media datagrams the link holds unsent (the downloads fill the window of
// their own connection) hold the downloads back as a queue does, also with
// no reading at all (the media's feedback stays away while its datagrams do
// not go); a moment's wait does not.
TEST(BulkRate, MediaHeldInTheLinkHoldTheDownloadsBack) {
  BulkRate r;
  Instant now = kT0;
  std::uint64_t admitted = 0;
  auto step = [&](bool waiting) {
    now += kTick;
    admitted += 10'000;  // 2 MB/s
    return r.step(now, std::nullopt, admitted, 60ms, waiting);
  };
  for (int i = 0; i < 60; ++i) EXPECT_EQ(step(false), TransferPacer::kUnlimited);
  EXPECT_EQ(step(true), TransferPacer::kUnlimited);  // held for a tick
  EXPECT_EQ(step(false), TransferPacer::kUnlimited);
  EXPECT_EQ(step(true), TransferPacer::kUnlimited);
  EXPECT_EQ(step(true), TransferPacer::kUnlimited);    // 5 ms
  const auto held = static_cast<double>(step(true));  // 10 ms
  EXPECT_NEAR(held, 0.85 * 2'000'000, 100'000);
  // Once the datagrams go and nothing else measures the path, the link's
  // congestion control paces the downloads again.
  EXPECT_EQ(step(false), TransferPacer::kUnlimited);
}

TEST(BulkShare, OthersGiveTheirWorstFreshReadingAndLeaveWhenTheyGo) {
  auto share = std::make_shared<BulkShare>();
  auto a = BulkShare::join(share);
  auto b = BulkShare::join(share);
  auto c = BulkShare::join(share);
  const Instant now = kT0;
  EXPECT_FALSE(a->others(now));
  auto pb = reading(now - 10ms, 12ms);
  pb.last_overuse = now - 50ms;
  b->publish(pb);
  auto pc = reading(now - 20ms, 30ms);
  pc.last_loss_cut = now - 5ms;
  c->publish(pc);
  a->publish(reading(now, 90ms));  // its own never counts for itself
  const auto worst = a->others(now);
  ASSERT_TRUE(worst);
  EXPECT_EQ(worst->queue_delay, 30ms);
  EXPECT_EQ(worst->measured, now - 10ms);
  EXPECT_EQ(worst->last_overuse, now - 50ms);
  EXPECT_EQ(worst->last_loss_cut, now - 5ms);
  // A stale reading is no reading.
  c->publish(reading(now - kPressureFresh - 1ms, 30ms));
  EXPECT_EQ(a->others(now)->queue_delay, 12ms);
  b.reset();
  EXPECT_FALSE(a->others(now));
  c->publish(std::nullopt);
  EXPECT_TRUE(c->others(now));  // a's
}

// A session yields to its own fresh reading, whatever the others say, and
// to theirs only without one.
TEST(BulkShare, OwnFreshReadingComesFirst) {
  auto share = std::make_shared<BulkShare>();
  auto mine = BulkShare::join(share);
  auto other = BulkShare::join(share);
  const Instant now = kT0;
  other->publish(reading(now, 40ms));
  EXPECT_EQ(mine->yield_to(reading(now, 2ms), now)->queue_delay, 2ms);
  EXPECT_EQ(mine->yield_to(reading(now - 1s, 2ms), now)->queue_delay, 40ms);
  EXPECT_EQ(mine->yield_to(std::nullopt, now)->queue_delay, 40ms);
  // What it published: none while its own is stale.
  EXPECT_FALSE(other->others(now));
  (void)mine->yield_to(reading(now, 2ms), now);
  EXPECT_EQ(other->others(now)->queue_delay, 2ms);
}

// Sessions on strands of their own publish, read and come and go at once:
// every reading read is one a member published, whole in each field.
TEST(BulkShare, MembersOnSeveralThreadsAtOnce) {
  auto share = std::make_shared<BulkShare>();
  const auto steady = BulkShare::join(share);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        auto member = BulkShare::join(share);
        for (int k = 0; k < 20; ++k) {
          member->publish(reading(kT0, std::chrono::milliseconds(t * 10 + 10)));
          if (const auto p = member->others(kT0)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p->queue_delay).count();
            if (ms % 10 != 0 || ms > 40) ++odd;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_FALSE(steady->others(kT0));  // every other member left
}

}  // namespace
}  // namespace kova_session
