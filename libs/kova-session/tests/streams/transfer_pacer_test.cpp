// The byte-rate pacer on the manual clock: the 50 ms an idle pacer lets
// through at once, the rate after that, and a paused pacer.
#include <gtest/gtest.h>

#include <vector>

#include "kova_rt/test_runtime.hpp"
#include "kova_session/streams/transfer_pacer.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using kova_rt::Duration;

double micros(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sends `total` bytes in pieces of at most 16,384, noting when each passed.
boost::asio::awaitable<void> send_paced(TransferPacer& pacer, std::size_t total, std::vector<Duration>& passed) {
  const auto t0 = pacer.clock().now();
  while (total > 0) {
    const std::size_t n = std::min<std::size_t>(total, 16'384);
    co_await transfer_pacer_wait(pacer, n);
    passed.push_back(pacer.clock().now() - t0);
    total -= n;
  }
}

TEST(TransferPacer, IdlePacerLetsFiftyMillisecondsThroughThenKeepsTheRate) {
  kova_rt::TestRuntime rt;
  TransferPacer pacer(rt.clock(), 1'000'000);
  std::vector<Duration> passed;
  rt.block_on(send_paced(pacer, 100'000, passed));
  // Slot k starts 50 ms early, then every 16.384 ms: the first four are
  // already due, the rest come one per slot.
  const std::vector<Duration> expected = {0ms, 0ms, 0ms, 0ms, 15'536us, 31'920us, 48'304us};
  ASSERT_EQ(passed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(micros(passed[i]), micros(expected[i]), 1.0) << "chunk " << i;
  }
  // A second burst right away waits for the end of the last slot (100,000
  // bytes after the start, 50 ms late).
  std::vector<Duration> again;
  rt.block_on(send_paced(pacer, 16'384, again));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NEAR(micros(again[0]), 1'696, 2.0);
}

TEST(TransferPacer, PausedPacerLooksAgainEveryFiftyMilliseconds) {
  kova_rt::TestRuntime rt;
  TransferPacer pacer(rt.clock(), TransferPacer::kPaused);
  std::vector<Duration> passed;
  auto task = rt.spawn(send_paced(pacer, 1'000, passed));
  rt.run_until_idle();
  for (int step = 0; step < 3; ++step) {
    rt.advance(49ms);
    EXPECT_TRUE(passed.empty());
    rt.advance(1ms);  // looks again at 50 ms steps, still paused
    EXPECT_TRUE(passed.empty());
  }
  pacer.set_rate(TransferPacer::kUnlimited);
  rt.advance(49ms);
  EXPECT_TRUE(passed.empty());
  rt.advance(1ms);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0], 200ms);
  EXPECT_TRUE(task.is_finished());
}

TEST(TransferPacer, UnlimitedPacerNeverWaits) {
  kova_rt::TestRuntime rt;
  TransferPacer pacer(rt.clock());
  std::vector<Duration> passed;
  rt.block_on(send_paced(pacer, 1'000'000, passed));
  for (const auto d : passed) EXPECT_EQ(d, 0ms);
}

}  // namespace
}  // namespace kova_session
