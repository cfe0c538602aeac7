// Adaptive display mode: the configuration, the heavy-update
// detector, the hold and its doubling, and the loop's handling of a
// suggestion.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/adaptive_display.hpp"
#include "kova_test/fake_host.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace adaptive_display_test {

using namespace std::chrono_literals;

constexpr std::uint64_t kBig = 2560ull * 1600;   // 4,096,000 pixels
constexpr std::uint64_t kSmall = 1280ull * 800;  // 1,024,000 pixels

TEST(AdaptiveDisplay, ConfigOnlyWithTheFeature) {
  FeatureMap f;
  EXPECT_FALSE(adaptive_display_config(f));
  // A feature that is present with value 0 counts as switched off, the same as an absent one.
  f[kFeatureAdaptiveDisplay] = 0;
  EXPECT_FALSE(adaptive_display_config(f));
  f[kFeatureAdaptiveDisplay] = 1;
  const auto c = adaptive_display_config(f);
  ASSERT_TRUE(c);
  // The timings in the tests below follow from these defaults, so changing one here means
  // reworking their numbers.
  EXPECT_EQ(c->heavy_run_min, 1s);
  EXPECT_EQ(c->heavy_gap_max, 500ms);
  EXPECT_EQ(c->video_window, 2s);
  EXPECT_EQ(c->hold_base, 3s);
  EXPECT_EQ(c->hold_max, 48s);
  EXPECT_EQ(c->switch_window, 15s);
}

TEST(AdaptiveDisplay, UpdateWeightCountsTileDestsAndPayloads) {
  kova::v1::ScreenUpdateHeader h;
  // Builds one op that is either a tile or a fill, with or without a destination, so each reason
  // for leaving an op out of the area can be tried alone.
  const auto op = [&](std::uint32_t w, std::uint32_t hgt, bool tile, bool dest) {
    kova::v1::ScreenOp o;
    if (dest) {
      kova::v1::Rect r;
      r.set_width(w);
      r.set_height(hgt);
      o.set_dest(std::move(r));
    }
    if (tile) {
      o.mutable_tile()->set_payload_bytes(1);
    } else {
      o.set_fill_bgra(0);
    }
    h.mutable_ops()->push_back(std::move(o));
  };
  op(100, 100, true, true);
  op(200, 10, true, true);
  op(300, 300, false, true);  // a fill: not counted
  op(50, 50, true, false);    // no dest: not counted
  // The byte count comes from these buffers, not from the payload size of 1 set in each tile op.
  // The null entry must be skipped and adds nothing.
  const std::vector<kova_flow::SharedBytes> tiles = {
      std::make_shared<const std::vector<std::uint8_t>>(700), nullptr,
      std::make_shared<const std::vector<std::uint8_t>>(300)};
  const UpdateWeight w = update_weight(h, tiles);
  // Only the first two ops count: 100 × 100 + 200 × 10 = 12,000 pixels.
  EXPECT_EQ(w.area, 12'000u);
  EXPECT_EQ(w.bytes, 1'000u);
}

TEST(AdaptiveDisplay, HeavyThresholds) {
  // 2,560 × 1,600: the area threshold is 81,920; 1,280 × 800: 65,536.
  EXPECT_TRUE(heavy_update({81'920, 81'920}, kBig));
  // One pixel below a fiftieth of the display (4,096,000 / 50 = 81,920), while the byte count
  // alone would be ample.
  EXPECT_FALSE(heavy_update({81'919, 81'919}, kBig));
  // A fiftieth of this display is just 20,480 pixels, so the fixed floor of 65,536 applies
  // instead.
  EXPECT_TRUE(heavy_update({65'536, 65'536}, kSmall));
  EXPECT_FALSE(heavy_update({65'535, 65'535}, kSmall));
  // 100,000 changed pixels in 37,000 bytes: 296,000 bits < 300,000.
  EXPECT_FALSE(heavy_update({100'000, 37'000}, kBig));
  // 37,500 bytes are 300,000 bits, exactly 3 per changed pixel, and meeting the limit is enough to
  // be heavy.
  EXPECT_TRUE(heavy_update({100'000, 37'500}, kBig));
  // Overflowing arithmetic saturates.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Three times this area overflows and is held at kMax, while kMax / 8 bytes make kMax - 7 bits,
  // just short of it.
  EXPECT_FALSE(heavy_update({kMax / 3 + 1, kMax / 8}, kBig));
  // One byte more makes the bit count overflow too. Both sides are then held at kMax and compare
  // as equal, which is heavy; a wrapped bit count would be 0 and look light.
  EXPECT_TRUE(heavy_update({kMax / 3 + 1, kMax / 8 + 1}, kBig));
  // Here kMax / 3 × 3 is exactly kMax, so only the bit count saturates.
  EXPECT_TRUE(heavy_update({kMax / 3, kMax / 8 + 1}, kBig));
}

// Drives a detector on a clock that starts at t0. The default update is heavy for kBig: 100,000
// pixels exceed 81,920, and 8 bits per pixel exceed 3.
struct DetectorRun {
  kova_rt::Instant t0 = kova_rt::Instant{} + 100s;
  HeavyUpdateDetector d{AdaptiveDisplayConfig{}, kBig};
  // One update taken at `at` and written 1 ms later; whether it suggested.
  bool update(kova_rt::Duration at, UpdateWeight w = {100'000, 100'000}) {
    // The order matters: before_write hands over the weight and start time, and after_write then
    // gives the verdict for that same update.
    d.before_write(w, t0 + at);
    return d.after_write(t0 + at + 1ms);
  }
};

TEST(AdaptiveDisplay, HeavyRunSuggestsVideoAfterOneSecondThenEvery250ms) {
  DetectorRun r;
  std::vector<int> suggested;
  for (int i = 0; i < 12; ++i) {
    // Updates are numbered from 1. After the suggestion at the sixth, the seventh comes only 200
    // ms later and is passed over, while the eighth comes after 400 ms, so every second one
    // suggests.
    if (r.update(i * 200ms)) suggested.push_back(i + 1);
  }
  // The sixth update is 1 s after the first; then every heavy update at
  // least 250 ms after the previous suggestion.
  EXPECT_EQ(suggested, (std::vector<int>{6, 8, 10, 12}));
}

TEST(AdaptiveDisplay, ShortRunsSingleUpdatesAndLightUpdatesSuggestNothing) {
  {
    DetectorRun r;
    EXPECT_FALSE(r.update(0ms));
    // Counted as one run, these two would span 5 s and suggest video; the long gap makes the
    // second a first update again.
    EXPECT_FALSE(r.update(5s));  // a fresh run: the gap was over 500 ms
    EXPECT_EQ(r.d.run_count(), 1u);
  }
  {
    DetectorRun r;
    // Five updates reach only 800 ms, short of the 1 s a run needs.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.update(i * 200ms));  // 800 ms apart at most
    // A light update ends the run; the next heavy one starts afresh.
    EXPECT_FALSE(r.update(1'000ms, {100'000, 37'000}));
    EXPECT_FALSE(r.d.in_run());
    EXPECT_FALSE(r.update(1'200ms));
    EXPECT_EQ(r.d.run_count(), 1u);
  }
  {
    // A run broken by a gap over 500 ms after the write starts again.
    DetectorRun r;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.update(i * 200ms));
    // The previous write ended at 601 ms and this update starts at 1,102 ms, a gap of 501 ms.
    // Without the restart the run would be over 1 s old and would suggest.
    EXPECT_FALSE(r.update(600ms + 502ms));
    EXPECT_EQ(r.d.run_count(), 1u);
  }
  {
    // A new size moves the threshold (a screen reset).
    DetectorRun r;
    r.d.set_pixels(40'000'000);  // threshold 800,000
    // The last update is 1.4 s after the first, long enough for a run, but 100,000 pixels are now
    // too few to be heavy.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(r.update(i * 200ms));
  }
}

TEST(AdaptiveDisplay, HoldDoublesWithQuickSwitchesUpTo48s) {
  const AdaptiveDisplayConfig c;
  const std::vector<kova_rt::Duration> want = {3s, 6s, 12s, 24s, 48s, 48s};
  // The hold is the 3 s base doubled once per quick switch: four doublings give 48 s, and the cap
  // keeps the fifth there.
  for (std::uint32_t q = 0; q < want.size(); ++q) EXPECT_EQ(mode_hold(c, q), want[q]) << q;
  EXPECT_EQ(mode_hold(c, 16), 48s);
  // The count has no upper bound of its own, so mode_hold must cope with one far beyond the width
  // of any shift.
  EXPECT_EQ(mode_hold(c, std::numeric_limits<std::uint32_t>::max()), 48s);
  AdaptiveDisplayConfig huge;
  // One doubling nearly fills the range and the next would overflow, so the result has to stick at
  // the maximum rather than wrap to a negative hold.
  huge.hold_base = kova_rt::Duration::max() / 2;
  huge.hold_max = kova_rt::Duration::max();
  EXPECT_EQ(mode_hold(huge, 16), kova_rt::Duration::max());  // saturates
}

TEST(AdaptiveDisplay, QuickSwitchesCountWithinFifteenSeconds) {
  const AdaptiveDisplayConfig c;
  ModeSwitchHistory h;
  const kova_rt::Instant t0 = kova_rt::Instant{} + 1000s;
  record_mode_switch(h, 1, t0, c);
  EXPECT_EQ(h[1].quick_switches, 0u);
  EXPECT_TRUE(mode_switch_held(h, 1, t0 + 2999ms, c));
  // The hold ends at exactly 3 s: its last instant is not part of it.
  EXPECT_FALSE(mode_switch_held(h, 1, t0 + 3s, c));
  // Only 5 s after the previous switch, so it counts as quick and the new hold is 6 s, running to
  // t0 + 11 s.
  record_mode_switch(h, 1, t0 + 5s, c);
  EXPECT_EQ(h[1].quick_switches, 1u);
  EXPECT_TRUE(mode_switch_held(h, 1, t0 + 5s + 5999ms, c));
  EXPECT_FALSE(mode_switch_held(h, 1, t0 + 11s, c));
  // A gap of exactly 15 s is no longer quick, so the count returns to 0 instead of growing to 2.
  record_mode_switch(h, 1, t0 + 5s + 15s, c);  // 15 s without a switch
  EXPECT_EQ(h[1].quick_switches, 0u);
  EXPECT_FALSE(mode_switch_held(h, 2, t0, c));  // another display has no hold
}

// ---- the loop's handling ---------------------------------------------------

struct Events final : MetricsSink {
  std::vector<std::string> events;
  void counter(std::string_view) override {}
  void gauge(std::string_view, double) override {}
  // Keeps each event as one string, such as "kova.display.mode to=video", for direct comparison.
  // Counters and gauges are dropped.
  void event(std::string_view name, std::string_view key, std::string_view value) override {
    events.push_back(std::string(name) + " " + std::string(key) + "=" + std::string(value));
  }
};

// A session on a test runtime with fake displays, set up so that the suggestion (display 1, stream
// 4, to video) succeeds. Tests change one part of this state and watch whether the switch still
// happens.
struct SuggestionFixture {
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_test::FakeDisplayStreams> displays = std::make_shared<kova_test::FakeDisplayStreams>();
  std::shared_ptr<kova_test::FakeDisplayService> service = std::make_shared<kova_test::FakeDisplayService>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<Session> s;

  SuggestionFixture() {
    auto [tx, rx] = make_outbound_queue();
    s = std::make_unique<Session>(std::move(tx), rt.executor(), rt.clock());
    s->ports.metrics = events;
    s->media.displays = displays;
    s->media.display_service = service;
    s->media.adaptive = AdaptiveDisplayConfig{};
    // Display 2 deliberately has no size, which the size lookup has to handle.
    service->layout.displays = {HostDisplay{1, true, PixelSize{1920, 1080}}, HostDisplay{2, false, std::nullopt}};
    // Any non-zero width fits, so a display without a known size is refused unless a test replaces
    // this.
    displays->fits = [](std::uint32_t w, std::uint32_t) { return w > 0; };
    DisplayStreamEntry e;
    e.display = 1;
    e.stream = 4;
    e.tiles = true;
    s->media.streams.entries.push_back(std::move(e));
  }

  // Needs at least one entry. The row that clears the list still works because suggest() comes
  // here only after a switch.
  DisplayStreamEntry& entry() { return s->media.streams.entries.front(); }

  // Handles one suggestion on the session's strand; true when it switched.
  bool suggest(std::uint32_t display, std::uint8_t stream, bool to_video) {
    // A switch shows up as a new call on the fake, so the count is taken before the handler runs.
    const std::size_t before = displays->calls.size();
    // The lambda captures nothing: the coroutine frame keeps its parameters, whereas captures
    // would go away with the temporary lambda.
    auto h = kova_rt::spawn(
        s->strand,
        [](Session& s, inbox::ModeSuggestion m) -> boost::asio::awaitable<void> {
          handle_mode_suggestion(s.media, s.clock.now(), s.ports.metrics.get(), m);
          co_return;
        }(*s, inbox::ModeSuggestion{display, stream, to_video}),
        "suggest");
    // Runs the spawned handler to its end; before this the call count would not yet show the
    // switch.
    rt.run_until_idle();
    const bool switched = displays->calls.size() > before;
    if (switched) {
      // The switch completes: the stream is in the other mode.
      entry().tiles = !to_video;
      // The fixture finishes the change by hand, so the next suggestion meets a settled stream.
      entry().change_pending = false;
    }
    return switched;
  }
};

// Each row departs from the fixture's working case to give one reason for ignoring a suggestion.
TEST(AdaptiveSuggestion, IgnoredCases) {
  struct Row {
    const char* name;
    std::function<void(SuggestionFixture&)> setup;
    std::uint32_t display;
    std::uint8_t stream;
    bool to_video;
  };
  const std::vector<Row> rows = {
      {"no configuration", [](auto& f) { f.s->media.adaptive.reset(); }, 1, 4, true},
      {"no streams", [](auto& f) { f.s->media.streams.entries.clear(); }, 1, 4, true},
      {"other stream id", [](auto&) {}, 1, 5, true},
      {"other display", [](auto&) {}, 2, 4, true},
      {"companion",
       [](auto& f) {
         auto [tx, rx] = kova_rt::mpsc::unbounded_channel<DisplayStreamCommand>();
         f.entry().companion = DisplayStreamEntry::Companion{std::move(tx), {}, 9};
       },
       1, 4, true},
      {"start pending",
       [](auto& f) {
         PendingDisplayStart p;
         p.display = 1;
         f.s->media.streams.pending_starts.push_back(p);
       },
       1, 4, true},
      {"already tiles", [](auto&) {}, 1, 4, false},
      {"tiles do not fit (to video)", [](auto& f) { f.displays->fits = [](auto, auto) { return false; }; }, 1, 4, true},
      {"tiles do not fit (to tiles)",
       [](auto& f) {
         // The stream must already be in video, or the request would be ignored as no change and
         // the fit check would go untested.
         f.entry().tiles = false;
         f.displays->fits = [](auto, auto) { return false; };
       },
       1, 4, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SuggestionFixture f;
    row.setup(f);
    EXPECT_FALSE(f.suggest(row.display, row.stream, row.to_video));
    EXPECT_TRUE(f.events->events.empty());
    // A recorded switch would start a hold, so an ignored suggestion must leave no entry behind to
    // delay a later valid one.
    EXPECT_TRUE(f.s->media.mode_switches.empty());  // not even the history
  }
}

TEST(AdaptiveSuggestion, SwitchReportsTheModeAndAsksWithTheNativeSize) {
  SuggestionFixture f;
  EXPECT_TRUE(f.suggest(1, 4, true));
  EXPECT_EQ(f.displays->calls, std::vector<std::string>{"mode 1 video"});
  EXPECT_EQ(f.displays->sizes, (std::vector<PixelSize>{{1920, 1080}}));
  EXPECT_EQ(f.events->events, std::vector<std::string>{"kova.display.mode to=video"});
  // Checked before indexing, since indexing a standard map would itself create the entry.
  ASSERT_TRUE(f.s->media.mode_switches.count(1));
  EXPECT_EQ(f.s->media.mode_switches[1].quick_switches, 0u);
  // The first switch started a 3 s hold, and the way back is allowed from the moment it ends.
  f.rt.advance(3s);
  EXPECT_TRUE(f.suggest(1, 4, false));
  EXPECT_EQ(f.events->events.back(), "kova.display.mode to=tiles");
  // A display without a reported size is asked about 0 × 0.
  SuggestionFixture g;
  g.entry().display = 2;
  // The fixture's own rule would refuse a width of 0.
  g.displays->fits = [](std::uint32_t, std::uint32_t) { return true; };
  EXPECT_TRUE(g.suggest(2, 4, true));
  EXPECT_EQ(g.displays->sizes, (std::vector<PixelSize>{{0, 0}}));
}

TEST(AdaptiveSuggestion, HoldsOfThreeSixTwelveTwentyFourAndFortyEightSeconds) {
  const std::vector<kova_rt::Duration> holds = {3s, 6s, 12s, 24s, 48s, 48s};
  for (std::uint32_t q = 0; q < holds.size(); ++q) {
    SCOPED_TRACE(q);
    SuggestionFixture f;
    // Seeds a switch made just now with q quick ones before it, so each hold length is tested
    // without playing out the switches that lead to it.
    f.s->media.mode_switches[1] = ModeSwitchEntry{f.rt.clock().now(), q};
    f.rt.advance(holds[q] - 1ms);
    EXPECT_FALSE(f.suggest(1, 4, true));
    // The refused attempt must not have extended the hold, or this one, 1 ms later, would be
    // refused too.
    f.rt.advance(1ms);
    EXPECT_TRUE(f.suggest(1, 4, true));
  }
  // Switching as soon as each hold ends: 3, 6, 12, then 24 s.
  SuggestionFixture f;
  EXPECT_TRUE(f.suggest(1, 4, true));
  bool to_video = false;
  // The switches fall at 0, 3, 9 and 21 s. Each gap is under 15 s, so the quick count rises to 1,
  // 2 and 3, and the hold doubles each time.
  for (const auto hold : {3s, 6s, 12s, 24s}) {
    f.rt.advance(hold - 1ms);
    EXPECT_FALSE(f.suggest(1, 4, to_video));
    f.rt.advance(1ms);
    // A switch after 24 s would be outside the 15 s window and reset the count, which is expected
    // to be 3 below.
    if (hold == 24s) break;  // the last hold is checked, not used
    EXPECT_TRUE(f.suggest(1, 4, to_video));
    // Each request must ask for the mode the stream is not in, as asking for the current one is
    // ignored whatever the hold.
    to_video = !to_video;
  }
  EXPECT_EQ(f.s->media.mode_switches[1].quick_switches, 3u);
  // One event for the opening switch and three from the loop; the refused attempts report nothing.
  EXPECT_EQ(f.events->events.size(), 4u);
}

}  // namespace adaptive_display_test
}  // namespace kova_session
