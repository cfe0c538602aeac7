/*
 * Streams the synthetic office from the fake platform on a clock moved by hand, and checks that a
 * viewer applying the updates holds the right picture after each one. The test draws the same
 * office beside the capture, keeps a copy of each changed frame under its capture time and looks
 * it up when an update arrives. Each round moves the clock, waits for the sleeping threads,
 * replays the office up to now, and then drains the channel. Credits and acknowledgements go back
 * to the platform in the same round.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "kova_agent/fake_platform.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_test/screen_applier.hpp"

namespace {

namespace ipc = kova_wire::compact::ipc;
using namespace std::chrono_literals;
using kova_agent::AgentMessage;
using kova_agent::StreamConfig;
using kova_agent::fake::FakeClock;
using kova_agent::fake::FakePlatform;

// A clock several threads sleep on: the test moves it to the next deadline
// and waits until every sleeper sleeps again on a later one.
class SleepersClock final : public FakeClock {
 public:
  std::uint64_t uptime_us() override {
    std::lock_guard lock(m_);
    return now_;
  }
  void sleep_until_us(std::uint64_t deadline_us, const std::atomic<bool>& running) override {
    // The wait is cut into 1 ms slices because nothing signals cv_ when `running` turns false; a
    // stop is noticed at the next slice.
    std::unique_lock lock(m_);
    const auto it = sleepers_.insert(deadline_us);
    cv_.notify_all();
    while (now_ < deadline_us && running.load()) cv_.wait_for(lock, 1ms);
    sleepers_.erase(it);
    cv_.notify_all();
  }
  // Waits for `n` sleepers; answers the earliest deadline.
  std::uint64_t settle(std::size_t n) {
    std::unique_lock lock(m_);
    const bool ok = cv_.wait_for(lock, 20s, [&] {
      // The count alone would pass right after advance_to, while woken threads still have their
      // old deadlines in the set. Asking for the earliest deadline to lie after now_ rules those
      // out.
      return sleepers_.size() == n && *sleepers_.begin() > now_;
    });
    if (!ok) ADD_FAILURE() << "the fake's threads did not go back to sleep";
    return sleepers_.empty() ? now_ : *sleepers_.begin();
  }
  void advance_to(std::uint64_t t) {
    std::lock_guard lock(m_);
    now_ = t;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t now_ = 5'000'000;
  // A multiset, since two threads may sleep towards the same deadline; each erases its own entry
  // by iterator.
  std::multiset<std::uint64_t> sleepers_;
};

// The synthetic office through the real screen path: after every update the
// viewer's picture is the office frame of the update's capture time.
TEST(FakeScreen, OfficeStreamReachesTheViewerExactly) {
  constexpr std::uint32_t W = 400, H = 300, kFps = 10;
  auto clock = std::make_shared<SleepersClock>();
  FakePlatform p(W, H, nullptr, std::nullopt, clock);
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<AgentMessage>();

  StreamConfig c;
  c.stream = 4;
  c.epoch = 2;
  c.display = 1;
  c.fps = kFps;
  ipc::ScreenLimits caps;
  caps.limit_1 = 2;
  caps.frame_byte = 6;
  c.screen = caps;
  // Time stands still until advance_to, so this is also the time at which the capture starts and
  // the key of the first frame.
  const std::uint64_t begin = clock->uptime_us();
  const auto started = p.start_capture(c, 11, tx);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->description, "kova-screen tiles (synthetic office)");
  EXPECT_EQ(started->codec, 0);
  EXPECT_EQ(started->chroma, 2);
  EXPECT_EQ(started->width, W);
  EXPECT_EQ(started->height, H);
  EXPECT_FALSE(started->live);

  // The office as the feed draws it, by capture time.
  kova_agent::synthetic::SyntheticOffice office(W, H);
  (void)office.tick(0);
  std::map<std::uint64_t, std::vector<std::uint8_t>> frames;
  frames[begin] = std::vector<std::uint8_t>(office.frame().begin(), office.frame().end());
  const std::uint64_t interval = 1'000'000 / kFps;
  std::uint64_t replayed = 0;

  kova_test::screen::ScreenApplier viewer(6, kova_test::screen::ApplierLimits{8192, 8'388'608, 2048, 32u << 20});
  std::size_t updates = 0, copies = 0;
  bool window = false;
  std::uint64_t t = clock->settle(2);
  while (t < begin + 12'000'000 && !HasFailure()) {
    clock->advance_to(t);
    t = clock->settle(2);
    const std::uint64_t now = clock->uptime_us();
    // Catches up on each interval the clock has passed. At 10 frames a second the interval is
    // 100,000 us, so the third step ticks the office at 300 ms and files its frame under begin +
    // 300,000. Steps that change nothing store no frame.
    while (begin + (replayed + 1) * interval <= now) {
      ++replayed;
      if (!office.tick(replayed * interval / 1000).empty())
        frames[begin + replayed * interval] = std::vector<std::uint8_t>(office.frame().begin(), office.frame().end());
    }
    for (auto m = rx.try_recv(); m; m = rx.try_recv()) {
      auto* u = std::get_if<ipc::ScreenUpdate>(&*m);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->stream, 4);
      EXPECT_EQ(u->start, 2u);
      EXPECT_EQ(u->lease, 11u);
      auto a = viewer.apply(*u);
      ASSERT_TRUE(a) << a.error();
      // The reset comes first and opens the credit window. It is not counted as an update and no
      // picture is compared for it.
      if (a->reset) {
        EXPECT_FALSE(window) << "a second epoch";
        p.screen_control(4, ipc::ScreenCredit{viewer.open_window(3, 1u << 30)});
        window = true;
        continue;
      }
      ASSERT_TRUE(window) << "an update before the first credit";
      ++updates;
      copies += a->copies;
      const auto it = frames.find(a->capture_us);
      ASSERT_NE(it, frames.end()) << "no office frame at " << a->capture_us;
      EXPECT_TRUE(viewer.latest() == it->second) << "update " << a->number;
      // Returns the update's charge to the window, so that the stream can go on.
      const std::pair<std::uint64_t, std::uint64_t> release{a->number, a->charge};
      p.screen_control(4, ipc::ScreenCredit{viewer.release(std::span(&release, 1))});
      p.screen_control(4, ipc::ScreenAck{viewer.ack(a->number, true)});
    }
  }
  EXPECT_GT(updates, 20u);
  EXPECT_GT(copies, 0u);  // the tenth second scrolls the page
  EXPECT_GT(viewer.cached_tiles(), 0u);
  p.stop_capture(4);
}

}  // namespace
