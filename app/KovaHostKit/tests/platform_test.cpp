// The clocks, the async layer's pause and cancellation, and the Linux
// administrator authorizer.
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_platform.hpp"
#include "kova_host_kit/async.hpp"
#include "kova_host_kit/admin_authorizer.hpp"
#include "kova_host_kit/platform/clocks.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

using namespace std::chrono_literals;

// Time here moves only when the test advances the manual clock, so the 2 s pause costs no real
// waiting and its edge can be checked to the nanosecond.
TEST(Pause, EndsAtItsDeadlineOrWhenCancelled) {
  testing::ManualClock clock;
  // The task starts at once and sets its timer against the clock's current time, so it must exist
  // before advance() is called.
  testing::Started<bool> slept(pause(clock, 2s));
  clock.advance(2s - 1ns);
  EXPECT_FALSE(slept.ready());
  // 2s - 1ns and 1ns add up to exactly 2 s: reaching the deadline is enough, it need not be
  // passed.
  clock.advance(1ns);
  EXPECT_EQ(slept.wait(), true);

  CancellationSource source;
  testing::Started<bool> cancelled(pause(clock, 2s, source.token()));
  source.cancel();
  EXPECT_EQ(cancelled.wait(), false);
  EXPECT_EQ(clock.pending(), 0u);  // its timer went with it
  // The source is already cancelled, so a pause begun with its token ends by itself; nobody
  // advances the clock for it.
  EXPECT_EQ(testing::run_task(pause(clock, 1s, source.token())), false);
}

TEST(Clocks, LinuxClocksReadBootAndMonotonicTime) {
  auto uptime = platform::make_uptime_clock();
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Taken before the clock under test is read, and cut to whole microseconds, so it is a lower
  // bound: 5 s and 1234567 ns give 5001234. If the clock read less, the unsigned difference below
  // would wrap to a huge number.
  const std::uint64_t before = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  const std::uint64_t read = uptime->now_us();
  EXPECT_GE(read, before);
  EXPECT_LT(read - before, 10'000'000u);

  auto continuous = platform::make_continuous_clock();
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // Dropping the nanoseconds keeps this bound at or below the earlier reading.
  EXPECT_GE(continuous->now(), std::chrono::seconds(ts.tv_sec));
  // Timers fire on the event loop, never inside schedule(); cancelled ones never.
  const auto start = continuous->now();
  bool fired = false, withdrawn = false;
  continuous->schedule(start + 1ms, [&] { fired = true; });
  // Same deadline as the first timer, so once that one has fired this one would be due as well;
  // the later pump() gives it the chance to show.
  const auto id = continuous->schedule(start + 1ms, [&] { withdrawn = true; });
  continuous->cancel(id);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(testing::run_until([&] { return fired; }));
  EXPECT_GE(continuous->now(), start + 1ms);
  testing::pump();
  EXPECT_FALSE(withdrawn);
}

TEST(AdminAuthorizer, LinuxGivesRootAnEmptyProofAndRefusesEveryoneElse) {
  // The outer optional says whether the task ended in time, the inner value whether authorization
  // succeeded. The user id is an argument, so the result does not depend on who runs the tests.
  auto root = testing::run_task(platform::make_admin_authorizer(0)->authorize());
  ASSERT_TRUE(root && *root);
  EXPECT_TRUE((*root)->proof.empty());

  auto user = testing::run_task(platform::make_admin_authorizer(1000)->authorize());
  ASSERT_TRUE(user && !*user);
  EXPECT_EQ(std::get<LocalAPIError>(user->error()),
            LocalAPIError::refused(std::string(platform::kAdminProofUnavailable)));
}

}  // namespace
}  // namespace kova_host_kit

namespace kova_host_kit {
namespace {

TEST(Bundle, CarriesTheBuildsValuesAndTheProgramItself) {
  const auto info = platform::make_bundle()->info();
  EXPECT_EQ(info.identifier, "io.orvane.kovahost");
  EXPECT_EQ(info.name, "Orvane Kova Host");
  ASSERT_TRUE(info.short_version);
  EXPECT_FALSE(info.short_version->empty());
  EXPECT_EQ(info.path, std::filesystem::canonical("/proc/self/exe").string());
  // The values fixed at build time leave the path empty; info() above has the running program's
  // resolved path.
  EXPECT_EQ(platform::built_bundle_info().path, "");
}

}  // namespace
}  // namespace kova_host_kit
