#include "kova_host_macos/encode/floor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_test/fake_capture.hpp"

namespace {

using namespace kova_host_macos::encode::floor;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BitrateFloor, FormulaAndLevels) {
  EXPECT_EQ(bitrate_floor(1920, 1080, 30), 622080u);
  EXPECT_EQ(bitrate_floor(1920, 1080, 60), 879753u);
  EXPECT_EQ(bitrate_floor(1920, 1080, 0), bitrate_floor(1920, 1080, 1));
  EXPECT_EQ(bitrate_floor(1920, 1080, 500), bitrate_floor(1920, 1080, 120));
  for (const std::uint32_t fps : {0u, 1u, 30u, 60u, 120u, 240u}) EXPECT_EQ(bitrate_floor(320, 240, fps), 150000u);
  EXPECT_EQ(bitrate_floor(1440, 810, 30), 349920u);
  EXPECT_EQ(bitrate_floor(100000, 100000, 120), 0xFFFFFFFFu);  // saturates instead of overflowing

  const Size native{1920, 1080};
  const std::vector<Size> want = {{1920, 1080}, {1440, 810}, {960, 540}, {672, 378}, {480, 270}};
  for (int k = 0; k < kLevels; ++k) EXPECT_EQ(level_size(native, k), want[static_cast<std::size_t>(k)]) << k;
  EXPECT_EQ(level_size({3, 1}, 0), (Size{2, 2}));
  EXPECT_EQ(level_size({1921, 1081}, 0), (Size{1920, 1080}));
  EXPECT_EQ(level_size({4, 4}, 4), (Size{2, 2}));
}

TEST(BitrateFloor, MaximumSizeFit) {
  EXPECT_EQ(fit_max_size({2560, 1440}, Size{1280, 1280}), (Size{1280, 720}));
  EXPECT_EQ(fit_max_size({2560, 1440}, Size{4000, 720}), (Size{1280, 720}));  // height limits
  EXPECT_EQ(fit_max_size({2560, 1440}, Size{0, 720}), (Size{2560, 1440}));
  EXPECT_EQ(fit_max_size({2560, 1440}, Size{3840, 2160}), (Size{2560, 1440}));
  EXPECT_EQ(fit_max_size({2560, 1440}, std::nullopt), (Size{2560, 1440}));
  EXPECT_EQ(fit_max_size({1001, 3}, Size{101, 100}), (Size{100, 2}));
}

struct FloorHarness {
  FloorState state{{1920, 1080}};
  std::vector<Size> asked;
  Clock::time_point now{};
  FloorHarness() {
    state.set_stream([this](Size s) {
      const bool changed = asked.empty() || asked.back() != s;
      asked.push_back(s);
      return changed;
    });
  }
  // One encode call per frame interval for `span` at 30 fps.
  std::optional<FloorState::Applied> run(Clock::duration span, std::optional<std::uint64_t> bytes, std::uint32_t bps) {
    std::optional<FloorState::Applied> last;
    for (const auto end = now + span; now < end;) {
      now += milliseconds(33);
      if (auto a = state.on_encode(now, bytes, bps, 30)) last = a;
    }
    return last;
  }
  // Encode calls until the controller changes the size (at most `limit`);
  // with `drops`, two calls in three give no frame.
  std::optional<FloorState::Applied> run_until_step(Clock::duration limit, std::uint64_t bytes, std::uint32_t bps,
                                                    bool drops = false) {
    int i = 0;
    for (const auto end = now + limit; now < end; ++i) {
      now += milliseconds(33);
      const bool frame = !drops || i % 3 == 0;
      if (auto a = state.on_encode(now, frame ? std::optional<std::uint64_t>(bytes) : std::nullopt, bps, 30)) return a;
    }
    return std::nullopt;
  }
};

TEST(FloorState, LowTargetStepsDownAfterTwoSecondsAndNeedsHeadroomToComeBack) {
  FloorHarness h;
  EXPECT_FALSE(h.run(milliseconds(1900), 1000, 500000).has_value());
  EXPECT_EQ(h.state.level(), 0);
  const auto applied = h.run(milliseconds(300), 1000, 500000);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->size, (Size{1440, 810}));
  EXPECT_EQ(h.state.level(), 1);
  // 600,000 meets the level-1 floor but not 1.5 × 622,080: no step up, ever.
  h.run(seconds(30), 1000, 600000);
  EXPECT_EQ(h.state.level(), 1);
  // 1,000,000 allows it after the 5 s hold.
  EXPECT_FALSE(h.run(milliseconds(4900), 1000, 1000000).has_value());
  ASSERT_TRUE(h.run(milliseconds(300), 1000, 1000000).has_value());
  EXPECT_EQ(h.state.level(), 0);
  EXPECT_EQ(h.asked.back(), (Size{1920, 1080}));
}

TEST(FloorState, VeryLowTargetDropsSeveralLevels) {
  FloorHarness h;
  h.run(milliseconds(2100), 100, 150000);  // 960×540 needs 155,520; 672×378 fits
  EXPECT_EQ(h.state.level(), 3);
  EXPECT_EQ(h.asked.back(), (Size{672, 378}));
}

TEST(FloorState, StrainedEncoderStepsDownAndHoldGrows) {
  FloorHarness h;
  const std::uint32_t bps = 4000000;
  // 40 kB a frame at 30 fps ≈ 9.6 Mbit/s: strained against 4 Mbit/s.
  ASSERT_TRUE(h.run_until_step(seconds(5), 40000, bps).has_value());
  ASSERT_EQ(h.state.level(), 1);
  EXPECT_EQ(h.state.hold(), seconds(5));
  // Quiet frames: up after the hold (the level-0 estimate of 9.6 Mbit/s is
  // above the target, so it must first age out: 120 s).
  h.run(seconds(60), 1000, bps);
  EXPECT_EQ(h.state.level(), 1);
  h.run(seconds(70), 1000, bps);
  EXPECT_EQ(h.state.level(), 0);
  // Dropping encoder (strained, but its estimate stays below the target, so
  // nothing blocks the way back up): each step down within 30 s of a step
  // up doubles the hold, to 60 s at most.
  const std::vector<Clock::duration> holds = {seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)};
  for (const auto want : holds) {
    ASSERT_TRUE(h.run_until_step(seconds(5), 1000, bps, true).has_value());
    ASSERT_EQ(h.state.level(), 1);
    EXPECT_EQ(h.state.hold(), want);
    ASSERT_FALSE(h.run_until_step(want - seconds(1), 1000, bps).has_value());
    ASSERT_TRUE(h.run_until_step(seconds(3), 1000, bps).has_value());
    ASSERT_EQ(h.state.level(), 0);
  }
  // 120 s without a step up brings the hold back to 5 s.
  h.run(seconds(121), 1000, bps);
  ASSERT_TRUE(h.run_until_step(seconds(5), 1000, bps, true).has_value());
  EXPECT_EQ(h.state.hold(), seconds(5));
}

TEST(FloorState, GapRestartsWindowAndForgetsStrain) {
  FloorHarness h;
  h.run(milliseconds(1500), 40000, 4000000);
  EXPECT_TRUE(h.state.strained());
  h.now += milliseconds(1500);
  h.state.on_encode(h.now, 1000, 4000000, 30);
  EXPECT_FALSE(h.state.strained());
  EXPECT_EQ(h.state.level(), 0);
}

TEST(FloorState, WithoutStreamOnlyMeasuresAndNativeChangeApplies) {
  FloorState s({1920, 1080});
  Clock::time_point t{};
  for (int i = 0; i < 200; ++i) {
    t += milliseconds(33);
    EXPECT_FALSE(s.on_encode(t, 100, 100000, 30).has_value());
  }
  EXPECT_EQ(s.level(), 0);
  std::vector<Size> asked;
  s.set_stream([&](Size z) { asked.push_back(z); return true; });
  EXPECT_EQ(s.set_native({1280, 720}), (std::optional<Size>{Size{1280, 720}}));
  EXPECT_EQ(s.native(), (Size{1280, 720}));
}

TEST(FloorState, DrivesTheStreamsSizeThroughItsControl) {
  namespace capture = kova_host_macos::capture;
  kova_test::FakeCaptureBackend backend;
  auto stream = std::make_shared<kova_test::FakeCaptureBackend::Stream>(backend);
  capture::BackendConfig config;
  config.width = 1920;
  config.height = 1080;
  config.frame_rate = 30;
  auto control = std::make_shared<capture::StreamControl>(stream, config);
  FloorState s({1920, 1080});
  s.set_stream(stream_size_setter(control));
  Clock::time_point t{};
  std::optional<FloorState::Applied> applied;
  for (int i = 0; i < 70 && !applied; ++i) {
    t += milliseconds(33);
    applied = s.on_encode(t, 1000, 500000, 30);
  }
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->size, (Size{1440, 810}));
  EXPECT_EQ(control->width(), 1440u);
  EXPECT_EQ(control->height(), 810u);
  ASSERT_EQ(stream->updates.size(), 1u);
  // The viewer's maximum refits the native size; the level's size of it follows.
  EXPECT_EQ(s.set_native(fit_max_size({2560, 1440}, Size{1280, 1280})), (std::optional<Size>{Size{960, 540}}));
  EXPECT_EQ(control->width(), 960u);
  // The same size again changes nothing.
  EXPECT_EQ(s.set_native({1280, 720}), std::nullopt);
  EXPECT_EQ(stream->updates.size(), 2u);
}

}  // namespace
