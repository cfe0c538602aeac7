#include "kova_host_kit/host_updater.hpp"

#include <gtest/gtest.h>

#include "fake_updater.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host_kit {
namespace {

using std::chrono::seconds;
using Connection = IdleFacts::Connection;

struct UpdaterFixture : ::testing::Test {
  kova_rt::ManualClock clock;
  fakes::FakeUpdater::Counts counts;
  fakes::FakeUpdater* fake = nullptr;
  IdleFacts facts{Connection::connected, true, true};
  std::unique_ptr<HostUpdater> updater;

  UpdaterFixture() {
    auto u = std::make_unique<fakes::FakeUpdater>(counts);
    fake = u.get();
    updater = std::make_unique<HostUpdater>(std::move(u), [this] { return facts; }, clock);
  }
};

TEST(HostIdle, ConnectedWithSessionsOrApprovalsIsBusy) {
  EXPECT_TRUE(host_is_idle({Connection::connecting, false, false}));
  EXPECT_TRUE(host_is_idle({Connection::unavailable, false, false}));
  EXPECT_TRUE(host_is_idle({Connection::connected, true, true}));
  EXPECT_FALSE(host_is_idle({Connection::connected, false, true}));
  EXPECT_FALSE(host_is_idle({Connection::connected, true, false}));
}

TEST_F(UpdaterFixture, UpdateWaitsForTheLastViewerThenInstallsOnceAtTheNextTick) {
  EXPECT_EQ(counts.started, 1);
  facts.sessions_empty = false;
  EXPECT_TRUE(fake->offer_update());
  EXPECT_EQ(counts.installs, 0);
  clock.advance(seconds(30));
  EXPECT_EQ(counts.installs, 0);

  facts.sessions_empty = true;  // the viewer left, but one still waits for approval
  facts.queue_empty = false;
  clock.advance(seconds(30));
  EXPECT_EQ(counts.installs, 0);

  facts.queue_empty = true;
  clock.advance(seconds(29));
  EXPECT_EQ(counts.installs, 0);  // nothing runs between ticks
  clock.advance(seconds(1));
  EXPECT_EQ(counts.installs, 1);
  EXPECT_FALSE(updater->install_waiting());
  EXPECT_EQ(clock.pending(), 0u);  // the re-test stopped
  clock.advance(seconds(120));
  EXPECT_EQ(counts.installs, 1);
}

TEST_F(UpdaterFixture, UnreachableDaemonInstallsAtOnce) {
  facts = {Connection::unavailable, false, false};
  EXPECT_TRUE(fake->offer_update());
  EXPECT_EQ(counts.installs, 1);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(UpdaterFixture, SecondDecisionReplacesTheFirstWithOneTimer) {
  facts.sessions_empty = false;
  fake->offer_update(1);
  clock.advance(seconds(20));
  fake->offer_update(100);
  EXPECT_EQ(clock.pending(), 1u);
  facts.sessions_empty = true;
  clock.advance(seconds(10));  // the first decision's tick is gone
  EXPECT_EQ(counts.installs, 0);
  clock.advance(seconds(20));
  EXPECT_EQ(counts.installs, 100);
  clock.advance(seconds(300));
  EXPECT_EQ(counts.installs, 100);
}

TEST_F(UpdaterFixture, TimerAfterTheUpdaterIsGoneDoesNothingAndMissedTicksAreSkipped) {
  facts.sessions_empty = false;
  fake->offer_update();
  clock.advance(seconds(95));  // three ticks due at once: one test, the next tick in the future
  EXPECT_EQ(clock.pending(), 1u);
  updater.reset();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(seconds(60));
  EXPECT_EQ(counts.installs, 0);
}

TEST(HostUpdaterChecks, LinuxHasNoUpdateCommandAndTheFakeHasOne) {
  kova_rt::ManualClock clock;
  HostUpdater none(platform::make_linux_updater(), [] { return IdleFacts{}; }, clock);
  EXPECT_FALSE(none.check_for_updates_action());

  fakes::FakeUpdater::Counts counts;
  HostUpdater with(std::make_unique<fakes::FakeUpdater>(counts), [] { return IdleFacts{}; }, clock);
  auto check = with.check_for_updates_action();
  ASSERT_TRUE(check);
  check();
  EXPECT_EQ(counts.checks, 1);
}

}  // namespace
}  // namespace kova_host_kit
