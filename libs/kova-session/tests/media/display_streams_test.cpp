/*
 * Drives the real display streams against a scripted host, checking planning arithmetic first and
 * then whole sessions. A start is only queued at first: running the test runtime lets it ask the
 * fake host for a capture, its outcome lands in the fixture's results, and `settle` hands it back
 * so that the stream becomes an entry. Checks then read the session state, the messages queued for
 * the viewer and the commands that reached the fake capture, which show up there after a pump. The
 * last test replays seeded random sessions and checks stream ids and rates after each step.
 */
#include "kova_session/media/display_streams.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

#include "kova/v1/enums.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_test/fake_host.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using kova::v1::Codec;
using HostCase = kova::v1::HostMessage::MsgCase;

// A session's media with the real display streams over the scripted
// capture; start outcomes are collected and handed back by `settle`, the
// way the session loop does.
struct DisplayFixture {
  // Declared first and so destroyed last: the session media below is given this runtime's executor
  // and a pointer to its clock.
  kova_rt::TestRuntime rt;
  // Optional because the queue's two ends are made together in the constructor body, where the
  // sending end moves into the session media.
  std::optional<OutboundReceiver> outbound_rx;
  std::optional<SessionMedia> m;
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::shared_ptr<kova_test::FakeDisplayService> display = std::make_shared<kova_test::FakeDisplayService>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<SessionDisplayStreams> streams = std::make_shared<SessionDisplayStreams>();
  std::shared_ptr<kova::v1::ViewerHello> hello = std::make_shared<kova::v1::ViewerHello>();
  // Outcomes of start tasks, parked here until `settle` passes them on. A test that only runs the
  // runtime leaves its starts pending.
  std::vector<DisplayStartOutcome> results;
  std::vector<std::uint32_t> restarts_due;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> ended;
  // Set to false to act as a session loop that has gone away: `start_result` then refuses the
  // outcome and nothing is recorded.
  bool inbox_open = true;

  DisplayFixture() {
    auto [tx, rx] = make_outbound_queue();
    outbound_rx.emplace(std::move(rx));
    m.emplace(std::move(tx), rt.executor());
    m->desktop = kova_test::session_desktop(host);
    m->display_service = display;
    m->flow = flow;
    m->displays = streams;
    m->hello = hello;
    m->clock = &rt.clock();
    m->permissions.view = true;
    m->features[1] = 1;  // video
    // The callbacks capture `this`, so the fixture has to stay where it was built. The returned
    // bool tells the start task whether someone took the outcome.
    m->display_posts.start_result = [this](DisplayStartOutcome r) {
      if (!inbox_open) return false;
      results.push_back(std::move(r));
      return true;
    };
    m->display_posts.restart_due = [this](std::uint32_t d) {
      restarts_due.push_back(d);
      return true;
    };
    m->display_posts.stream_ended = [this](std::uint32_t d, std::uint8_t s, std::optional<HostError>) {
      ended.emplace_back(d, s);
      return true;
    };
    // One plain 8-bit H.264 decoder is the default, so a video start has a codec to offer. Tests
    // that care about the decoder list clear it first.
    add_decoder(Codec::CODEC_H264);
  }
  // The order matters: streams are reset while the session media still exists, then the media
  // goes, and the remaining tasks run while the members their callbacks write to are still alive.
  ~DisplayFixture() {
    if (m) streams->reset_streams(*m);
    m.reset();
    rt.run_until_idle();
  }

  // 4:2:0 is listed for each decoder, and 4:4:4 only comes on top of it, so a decoder made here is
  // never 4:4:4 alone.
  void add_decoder(Codec codec, bool chroma_444 = false, std::uint32_t depth = 8) {
    kova::v1::DecoderCaps d;
    d.set_codec(codec);
    d.add_chroma(kova::v1::Chroma::CHROMA_420);
    if (chroma_444) d.add_chroma(kova::v1::Chroma::CHROMA_444);
    d.set_max_bit_depth(depth);
    hello->mutable_decoders()->push_back(std::move(d));
  }
  void add_display(std::uint32_t id, std::uint32_t w, std::uint32_t h, bool primary = false) {
    display->layout.displays.push_back(HostDisplay{id, primary, PixelSize{w, h}});
  }
  // Queues the start and returns. Until the runtime has run and `settle` has handed back the
  // outcome, the display is found in `pending_starts` and not in `entries`.
  void start(std::uint32_t id, StreamMode mode = StreamMode::Choose) {
    streams->start_stream(*m, id, display->layout, mode, 0, false);
  }
  // Runs the start tasks and hands their outcomes to the display streams.
  void settle() {
    rt.run_until_idle();
    // The list is swapped out before the loop, so an outcome added meanwhile can't invalidate the
    // iteration. It waits in `results` for the next `settle`.
    for (auto& r : std::exchange(results, {})) streams->start_finished(*m, r);
    // Runs whatever `start_finished` queued, so that callers see its effects without another step.
    rt.run_until_idle();
  }
  // Empties the queue, so a message is returned once. Tests also call this and drop the result to
  // forget the messages of their setup.
  std::vector<kova::v1::HostMessage> sent() {
    std::vector<kova::v1::HostMessage> out;
    while (auto msg = outbound_rx->try_recv()) out.push_back(std::move(*msg));
    return out;
  }
  // Takes the index of the capture in the order the host made them, not a display id. The list
  // covers the whole life of the capture because the commands are not cleared, so tests compare
  // totals and not what is new since the last call.
  std::vector<stream_command::SetRate> rates(std::size_t capture) {
    auto& c = *host->captures.at(capture);
    // Has to come before the loop: posted commands are only found in `commands` once the capture
    // has been pumped.
    c.pump();
    std::vector<stream_command::SetRate> out;
    for (const auto& cmd : c.commands) {
      if (auto* r = std::get_if<stream_command::SetRate>(&cmd)) out.push_back(*r);
    }
    return out;
  }
};

// ---- planning -----------------------------------------------------------

TEST(DisplayPlanning, FitEncodeSize) {
  struct Row {
    std::uint32_t w, h;
    std::optional<PixelSize> max;
    PixelSize want;
  };
  // The tighter side sets the scale and the other follows: 1920 x 1080 within 1280 x 1280 is
  // scaled by 2/3 to 1280 x 720. 1000 x 3 within 100 x 100 would be 0.3 high, so it is raised to
  // 2. The last row has a height limit near the 32-bit maximum, which must not upset the
  // arithmetic while the width decides.
  const std::vector<Row> rows = {
      {1920, 1080, PixelSize{1280, 1280}, {1280, 720}},
      {1921, 1081, std::nullopt, {1921, 1081}},  // unchanged, odd sides stay
      {1921, 1081, PixelSize{4000, 4000}, {1921, 1081}},
      {0, 1, std::nullopt, {2, 2}},
      {1080, 1920, PixelSize{1280, 1280}, {720, 1280}},
      {1000, 3, PixelSize{100, 100}, {100, 2}},  // even, at least 2
      {1920, 1080, PixelSize{0, 500}, {1920, 1080}},  // a zero side is no maximum
      {2560, 1440, PixelSize{640, 4294967295u}, {640, 360}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fit_encode_size(r.w, r.h, r.max), r.want) << r.w << "x" << r.h;
  }
}

TEST(DisplayPlanning, ViewportTargetKeepsAtLeast640Wide) {
  // A 320 wide viewport is raised to 640, and the height follows the display's shape: 1440 x 640 /
  // 2560 = 360.
  EXPECT_EQ(viewport_encode_target({2560, 1440}, PixelSize{320, 180}), (PixelSize{640, 360}));
  // The display is itself narrower than 640, so there is nothing to scale down to and the native
  // size stays.
  EXPECT_EQ(viewport_encode_target({600, 400}, PixelSize{320, 180}), std::nullopt);
  EXPECT_EQ(viewport_encode_target({1920, 1080}, PixelSize{1280, 720}), (PixelSize{1280, 720}));
  // A viewport larger than the display gives no target, as encoding above the native size would
  // add no detail.
  EXPECT_EQ(viewport_encode_target({1920, 1080}, PixelSize{2560, 1440}), std::nullopt);
  EXPECT_EQ(viewport_encode_target({1920, 1080}, std::nullopt), std::nullopt);
}

// The session rate is the viewer's limit less 160,000 bit/s, with 100,000 as the floor: 1,000
// kbit/s gives 840,000, while 200 kbit/s would leave 40,000 and is raised. A lower flow target
// wins. A limit of 0 means none, and with no flow target either the rate is 8,000,000.
TEST(DisplayPlanning, RateAndShare) {
  EXPECT_EQ(session_video_rate(0, std::nullopt), 8'000'000u);
  EXPECT_EQ(session_video_rate(1'000, std::nullopt), 840'000u);
  EXPECT_EQ(session_video_rate(200, std::nullopt), 100'000u);
  EXPECT_EQ(session_video_rate(320, std::nullopt), 160'000u);
  EXPECT_EQ(session_video_rate(1'000, FlowTarget{500'000, 60}), 500'000u);
  EXPECT_EQ(session_video_rate(0, FlowTarget{700'000, 60}), 700'000u);
  // 4,294,968 kbit/s is just over what 32 bits can hold in bit/s. It is capped at the maximum
  // before the 160,000 is taken off; wrapping round would give a tiny rate instead.
  EXPECT_EQ(session_video_rate(4'294'968, std::nullopt), 4'294'967'295u - 160'000u);  // saturated
  // 6,000,000 x 921,600 / 2,995,200 = 1,846,153.8, rounded down.
  EXPECT_EQ(rate_share(6'000'000, 921'600, 2'995'200), 1'846'153u);
  // The product of rate and pixels does not fit in 64 bits here, so a plain multiply before the
  // division would give a wrong share.
  EXPECT_EQ(rate_share(4'294'967'295u, ~std::uint64_t{0} / 2, ~std::uint64_t{0}), 2'147'483'647u);
  EXPECT_EQ(rate_share(100, 1, 1'000'000), 1u);  // at least 1
  // A total of zero pixels must not lead to a division by zero; the share falls back to the
  // minimum.
  EXPECT_EQ(rate_share(100, 0, 0), 1u);
  EXPECT_EQ(video_demand(0, 60, kova::v1::QualityPreset::QUALITY_PRESET_BEST, 0), 0u);
  // 2,073,600 pixels x 60 frames x 0.04 bits = 4,976,640. The next line caps the demand at the
  // viewer's full 1,000 kbit/s, without the 160,000 that the session rate gives up.
  EXPECT_EQ(video_demand(2'073'600, 60, kova::v1::QualityPreset::QUALITY_PRESET_LOW, 0), 4'976'640u);
  EXPECT_EQ(video_demand(2'073'600, 60, kova::v1::QualityPreset::QUALITY_PRESET_MEDIUM, 1'000), 1'000'000u);
  EXPECT_EQ(video_demand(~std::uint64_t{0}, 240, kova::v1::QualityPreset::QUALITY_PRESET_BEST, 0), 4'294'967'295u);
}

TEST(DisplayPlanning, ScreenLimitsByProfile) {
  kova::v1::ScreenCaps v1;
  // Caps with nothing set get the limits of the first profile, so zero fields here mean "not
  // stated" and not "nothing allowed".
  const ScreenLimits l1 = screen_limits(v1);
  EXPECT_EQ(l1, (ScreenLimits{2'097'152, 512, 4096, 512, 1, 16'777'216, 16'777'216, 33'554'432, 1, 30, 2}));
  kova::v1::ScreenCaps v2;
  v2.set_profile_version(2);
  v2.set_max_tiles(9999);
  v2.set_max_inflight_updates(9);
  v2.mutable_max_size()->set_width(3000);
  v2.mutable_max_size()->set_height(5000);
  // The viewer's wishes are held to the profile's ceiling: 9,999 tiles become 2,048 and 9 updates
  // in flight become 4.
  const ScreenLimits l2 = screen_limits(v2);
  EXPECT_EQ(l2, (ScreenLimits{8'388'608, 2048, 5000, 2048, 2, 67'108'864, 50'331'648, 33'554'432, 2, 60, 4}));

  // Close to both limits of the first profile: 2,073,600 of 2,097,152 pixels, and 30 x 17 = 510 of
  // 512 tiles when a tile is 64 pixels wide and high.
  EXPECT_TRUE(fits_screen_limits(l1, 1920, 1080));
  EXPECT_FALSE(fits_screen_limits(l1, 2560, 1440));  // more than 2,097,152 pixels
  EXPECT_FALSE(fits_screen_limits(l1, 0, 10));
  EXPECT_FALSE(fits_screen_limits(l1, 4097, 10));
  EXPECT_TRUE(fits_screen_limits(l2, 2560, 1440));
  // Fails on two counts: 60 x 38 = 2,280 tiles against 2,048, and 9,216,000 pixels against
  // 8,388,608.
  EXPECT_FALSE(fits_screen_limits(l2, 3840, 2400));  // 60 x 38 tiles

  // Without screen-content version 2 the caps fall back to the first profile.
  v2.set_max_update_bytes(0);
  v2.set_max_updates_per_second(100);
  // Feature 36 carries the negotiated screen-content version. At version 1 the claimed profile 2
  // is dropped, the zero update size becomes 16,777,216 and 100 updates a second are cut to 30. At
  // version 2, checked last, the profile stays.
  const auto eff = effective_screen_caps(v2, FeatureMap{{36, 1}});
  EXPECT_EQ(eff.profile_version(), 0u);
  EXPECT_EQ(eff.max_pixels(), 0u);
  EXPECT_EQ(eff.max_update_bytes(), 16'777'216u);
  EXPECT_EQ(eff.max_updates_per_second(), 30u);
  EXPECT_EQ(eff.max_inflight_updates(), 2u);
  EXPECT_EQ(effective_screen_caps(v2, FeatureMap{{36, 2}}).profile_version(), 2u);
}

TEST(DisplayPlanning, ChooseMode) {
  DisplayFixture f;
  // One session is changed step by step through this reference, so each check builds on the
  // settings left by those before it.
  auto& st = f.m->settings;
  // No screen caps: video; sharp text then says it is unavailable.
  st.set_sharp_text(true);
  auto c = f.streams->choose_mode(*f.m, 1920, 1080);
  EXPECT_FALSE(c.tiles);
  EXPECT_EQ(c.notice, std::optional<std::string>("host.sharp_text_unavailable"));
  f.hello->mutable_screen_caps();
  f.m->features[36] = 1;
  EXPECT_TRUE(f.streams->choose_mode(*f.m, 1920, 1080).tiles);
  c = f.streams->choose_mode(*f.m, 2560, 1440);  // beyond the first profile
  EXPECT_FALSE(c.tiles);
  EXPECT_TRUE(c.notice);
  st.set_sharp_text(false);
  EXPECT_FALSE(f.streams->choose_mode(*f.m, 1920, 1080).tiles);
  st.set_low_cpu(true);
  // Saving CPU takes tiles even at 2560 x 1440, the size at which sharp text was just refused.
  EXPECT_TRUE(f.streams->choose_mode(*f.m, 2560, 1440).tiles);
  st.set_low_cpu(false);
  // The host saving CPU (a virtual machine, or its setting) counts the same.
  bool host_saves = true;
  // The callback is asked again at each choice: flipping the captured flag changes the next answer
  // without anything else being set.
  f.m->host_low_cpu = [&host_saves] { return host_saves; };
  EXPECT_TRUE(f.streams->choose_mode(*f.m, 2560, 1440).tiles);
  host_saves = false;
  EXPECT_FALSE(f.streams->choose_mode(*f.m, 2560, 1440).tiles);
  f.m->video_ruled_out = true;
  // With video ruled out, tiles are the one mode left, so the size that otherwise leads to video
  // doesn't count against them.
  EXPECT_TRUE(f.streams->choose_mode(*f.m, 2560, 1440).tiles);
  f.m->video_ruled_out = false;
  // Adaptive display may pick tiles when they fit.
  f.m->features[46] = 1;
  EXPECT_TRUE(f.streams->tiles_fit(*f.m, 1920, 1080));
  EXPECT_TRUE(f.streams->choose_mode(*f.m, 1920, 1080).tiles);
  st.set_chroma_444(true);
  // Asking for 4:4:4 makes the same size that fitted a moment ago no longer fit for tiles.
  EXPECT_FALSE(f.streams->tiles_fit(*f.m, 1920, 1080));
}

// ---- update_video_target ------------------------------------------------

TEST(DisplayTarget, FrameRateRules) {
  struct Row {
    std::uint32_t max_fps, viewer, flow_fps, want;
  };
  // The lowest of the stated limits wins, with 0 meaning not stated. A setting of 3 is raised to 5
  // and one of 300 cut to 240, whereas a viewer limit of 4 is raised to 10.
  const std::vector<Row> rows = {
      {0, 0, 0, 60}, {300, 0, 0, 240}, {3, 0, 0, 5}, {60, 4, 0, 10}, {24, 30, 0, 24}, {60, 0, 30, 30},
  };
  for (const auto& r : rows) {
    // A new fixture for each row keeps the capture's command list free of the rates from earlier
    // rows.
    DisplayFixture f;
    f.add_display(1, 1920, 1080);
    f.start(1);
    f.settle();
    f.m->settings.set_max_fps(r.max_fps);
    f.m->viewer_max_fps = r.viewer;
    // Rows without a flow limit still need a flow target, as no SetRate is posted without one.
    // 1000 fps is far above the 240 ceiling, so it can't decide the result.
    f.m->flow_target = FlowTarget{2'000'000, r.flow_fps == 0 ? 1000 : r.flow_fps};
    f.streams->update_video_target(*f.m);
    const auto rates = f.rates(0);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.back().fps, r.want) << r.max_fps << " " << r.viewer << " " << r.flow_fps;
    // The only stream holds all the pixels, so its share is the whole flow target.
    EXPECT_EQ(rates.back().bps, 2'000'000u);
  }
}

TEST(DisplayTarget, SharesByPixelsAndPostsOnlyChanges) {
  DisplayFixture f;
  f.add_display(1, 1920, 1080);
  f.add_display(2, 1280, 720);
  f.start(1);
  f.start(2);
  f.settle();
  ASSERT_EQ(f.m->streams.entries.size(), 2u);
  // Without a flow target a video stream gets no SetRate, only its share.
  f.streams->update_video_target(*f.m);
  EXPECT_TRUE(f.rates(0).empty());
  // The displays have 2,073,600 and 921,600 pixels, 2,995,200 together, so the first gets about 69
  // % of the default 8,000,000. The share is stored in `target` although no command is posted.
  EXPECT_EQ(f.m->streams.entries[0].target->load(), 8'000'000ull * 2'073'600 / 2'995'200);
  // The largest 64-bit value stands for no limit on tiles.
  EXPECT_EQ(f.m->tile_budget, ~std::uint64_t{0});

  f.m->flow_target = FlowTarget{6'000'000, 60};
  f.streams->update_video_target(*f.m);
  f.streams->update_video_target(*f.m);  // unchanged: nothing more is posted
  ASSERT_EQ(f.rates(0).size(), 1u);
  ASSERT_EQ(f.rates(1).size(), 1u);
  EXPECT_EQ(f.rates(0)[0].bps, 4'153'846u);
  EXPECT_EQ(f.rates(1)[0].bps, 1'846'153u);

  // A switching start of display 1 leaves the shares alone.
  f.streams->set_mode(*f.m, 1, f.m->streams.entries[0].stream, true, f.display->layout);
  // The replacement for display 1 is still pending at this point. Display 2 has to keep its
  // 1,846,153 rather than be given a new rate in the middle of the switch.
  f.streams->update_video_target(*f.m);
  EXPECT_EQ(f.rates(1).size(), 1u);
  EXPECT_EQ(f.m->streams.entries[1].target->load(), 1'846'153u);
}

TEST(DisplayTarget, TilesGetTheirFrameRateAndABudget) {
  DisplayFixture f;
  f.hello->mutable_screen_caps();
  f.m->features[36] = 1;
  f.add_display(1, 1280, 720);
  f.start(1, StreamMode::Tiles);
  f.settle();
  ASSERT_EQ(f.m->streams.entries.size(), 1u);
  EXPECT_TRUE(f.m->streams.entries[0].tiles);
  f.streams->update_video_target(*f.m);
  ASSERT_EQ(f.rates(0).size(), 1u);
  // Tile streams take no bitrate of their own, so the command carries 0 and only the frame rate
  // counts. Their data is held back by the session's `tile_budget` instead.
  EXPECT_EQ(f.rates(0)[0], (stream_command::SetRate{0, 60}));
  EXPECT_EQ(f.m->tile_budget, ~std::uint64_t{0});  // neither max_kbps nor a flow target
  f.m->settings.set_max_kbps(1'000);
  f.streams->update_video_target(*f.m);
  // The session rate in bits, 1,000,000 - 160,000, divided by 8 into 105,000 bytes.
  EXPECT_EQ(f.m->tile_budget, 840'000u / 8);
}

// ---- start_stream ---------------------------------------------------------

TEST(DisplayStart, CodecListAndInitialRate) {
  DisplayFixture f;
  f.hello->mutable_decoders()->clear();
  f.add_decoder(Codec::CODEC_H264);
  f.add_decoder(Codec::CODEC_VP9);
  f.add_decoder(static_cast<Codec>(7));  // unknown: skipped
  f.add_decoder(Codec::CODEC_H265);
  f.m->settings.set_codec_preference(Codec::CODEC_H265);
  f.m->settings.set_max_kbps(1'000);
  f.add_display(1, 1920, 1080);
  f.start(1);
  // Running the tasks is enough here: the capture request is recorded while the start runs, before
  // its outcome is handed back.
  f.rt.run_until_idle();
  ASSERT_EQ(f.host->capture_requests.size(), 1u);
  const auto& r = f.host->capture_requests[0];
  EXPECT_EQ(std::get<VideoCaptureSource>(r.source).codecs, (std::vector<std::uint32_t>{2, 4, 1}));
  EXPECT_EQ(r.bitrate, 840'000u);
  EXPECT_EQ(r.fps, 60u);
  EXPECT_EQ(r.bit_depth, 8u);
  EXPECT_FALSE(r.encode_size);
  EXPECT_EQ(r.display, 1u);
}

TEST(DisplayStart, SecondStreamGetsItsShare) {
  DisplayFixture f;
  f.m->flow_target = FlowTarget{6'000'000, 60};
  f.add_display(1, 1920, 1080);
  f.add_display(2, 1280, 720);
  f.start(1);
  // The first stream has to be settled before the second starts. It asked for the full 6,000,000
  // when it was alone, and the second request must already count both displays' pixels.
  f.settle();
  f.start(2);
  f.rt.run_until_idle();
  ASSERT_EQ(f.host->capture_requests.size(), 2u);
  EXPECT_EQ(f.host->capture_requests[0].bitrate, 6'000'000u);
  EXPECT_EQ(f.host->capture_requests[1].bitrate, 1'846'153u);
  EXPECT_NE(f.host->capture_requests[0].frame_byte, f.host->capture_requests[1].frame_byte);
  EXPECT_NE(f.host->capture_requests[0].epoch, f.host->capture_requests[1].epoch);
}

TEST(DisplayStart, ViewportScalesTheRequest) {
  DisplayFixture f;
  f.m->features[kFeatureViewport] = 1;
  // Both displays have the same small viewport, but only the first is wide enough to be scaled.
  f.m->viewports[1] = PixelSize{320, 180};
  f.m->viewports[2] = PixelSize{320, 180};
  f.add_display(1, 2560, 1440);
  f.add_display(2, 600, 400);
  f.start(1);
  f.start(2);
  f.settle();
  EXPECT_EQ(f.host->capture_requests[0].encode_size, (PixelSize{640, 360}));
  EXPECT_FALSE(f.host->capture_requests[1].encode_size);
  ASSERT_EQ(f.m->streams.entries.size(), 2u);
  // Shares go by the pixels that are encoded, not by the display's own size: the scaled 2560 x
  // 1440 display counts for 230,400, less than the 240,000 of the small one.
  EXPECT_EQ(f.m->streams.entries[0].pixels, 640u * 360);
  EXPECT_EQ(f.m->streams.entries[0].size_mode, DisplayStreamEntry::SizeMode::Scaled);
  EXPECT_EQ(f.m->streams.entries[1].pixels, 600u * 400);
}

TEST(DisplayStart, SharpTextNoticeOnEveryStart) {
  DisplayFixture f;
  f.hello->mutable_screen_caps();
  f.m->features[36] = 1;
  f.m->settings.set_sharp_text(true);
  f.add_display(1, 3840, 2160);
  f.start(1);
  // Asked again before the first start has run. The notice belongs to the start itself, so it is
  // neither merged nor held back as a repeat.
  f.start(1);
  f.rt.run_until_idle();
  int notices = 0;
  for (const auto& msg : f.sent()) {
    if (msg.msg_case() == HostCase::kNotice) {
      EXPECT_EQ(msg.notice().text().code(), "host.sharp_text_unavailable");
      ++notices;
    }
  }
  EXPECT_EQ(notices, 2);
  EXPECT_TRUE(std::holds_alternative<VideoCaptureSource>(f.host->capture_requests[0].source));
}

// A viewer without quality levels that asks for 4:4:4 hears that true
// colour is out only when its stream comes out 4:2:0.
TEST(DisplayStart, TrueColourNoticeWhenAskedFor444WithoutQualityLevels) {
  struct Row {
    const char* name;
    bool decoder_444;
    bool feature_444;
    bool quality_levels;
    bool chroma_444_asked;
    bool notice;
  };
  const std::vector<Row> rows = {
      {"decoder without 4:4:4", false, true, false, true, true},
      {"4:4:4 feature not negotiated", true, false, false, true, true},
      {"4:4:4 given", true, true, false, true, false},
      {"not asked", false, true, false, false, false},
      // With quality levels the host's own rate decision chooses.
      {"quality levels", false, true, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DisplayFixture f;
    f.hello->mutable_decoders()->clear();
    f.add_decoder(Codec::CODEC_H264, r.decoder_444, 8);
    if (r.feature_444) f.m->features[kFeatureChroma444] = 1;
    if (r.quality_levels) f.m->features[kFeatureQualityLevels] = 1;
    f.m->settings.set_chroma_444(r.chroma_444_asked);
    f.add_display(1, 1920, 1080);
    f.start(1);
    f.rt.run_until_idle();
    int notices = 0;
    for (const auto& msg : f.sent()) {
      if (msg.msg_case() == HostCase::kNotice && msg.notice().text().code() == "host.true_color_unavailable") {
        ++notices;
      }
    }
    EXPECT_EQ(notices, r.notice ? 1 : 0);
    ASSERT_EQ(f.host->capture_requests.size(), 1u);
    // Comparing through std::string compares the text; two character pointers could differ for
    // equal names. Only this row may ask the capture for 4:4:4.
    EXPECT_EQ(f.host->capture_requests[0].chroma_444, r.name == std::string("4:4:4 given"));
  }
}

TEST(DisplayStart, ChromaBudgetDecidedOnceAndStored) {
  struct Row {
    std::uint32_t max_kbps;
    SessionMedia::Chroma before;
    bool want_444;
    SessionMedia::Chroma after;
  };
  using C = SessionMedia::Chroma;
  // 1920 x 1080 at 60 fps needs 2 x 2,073,600 x 0.6 x sqrt(2) = 3.52 Mbit/s.
  const std::vector<Row> rows = {
      {0, C::Undecided, true, C::On},
      {3'000, C::Undecided, false, C::Off},
      {3'000, C::On, true, C::On},
      {0, C::Off, false, C::Off},
  };
  for (const auto& r : rows) {
    DisplayFixture f;
    f.hello->mutable_decoders()->clear();
    f.add_decoder(Codec::CODEC_H265, true, 10);
    f.m->features[kFeatureQualityLevels] = 1;
    f.m->features[kFeatureChroma444] = 1;
    f.m->settings.set_chroma_444(true);
    f.m->settings.set_quality(kova::v1::QualityPreset::QUALITY_PRESET_BEST);
    f.m->settings.set_max_kbps(r.max_kbps);
    f.m->chroma = r.before;
    f.add_display(1, 1920, 1080);
    f.start(1);
    f.rt.run_until_idle();
    EXPECT_EQ(f.host->capture_requests.at(0).chroma_444, r.want_444) << r.max_kbps;
    // The 10 bits the decoder offers are used only together with 4:4:4; otherwise the request
    // stays at 8.
    EXPECT_EQ(f.host->capture_requests.at(0).bit_depth, r.want_444 ? 10u : 8u);
    EXPECT_EQ(f.m->chroma, r.after);
  }
}

// The start of a 257th stream would share an id with a running one: it is
// refused instead, and a stop frees an id again.
TEST(DisplayStart, AllIdsHeldRefusesAStart) {
  DisplayFixture f;
  f.add_display(1, 640, 480);
  // Takes all 256 values of the 8-bit id with pending starts, under display numbers from 100 that
  // don't collide with display 1. Pending streams hold their ids just as running ones do.
  for (int i = 0; i < 256; ++i) {
    PendingDisplayStart p;
    p.display = 100 + static_cast<std::uint32_t>(i);
    p.stream = static_cast<std::uint8_t>(i);
    f.m->streams.pending_starts.push_back(p);
  }
  f.start(1);
  f.rt.run_until_idle();
  EXPECT_TRUE(f.host->capture_requests.empty());
  EXPECT_EQ(f.m->streams.pending_starts.size(), 256u);

  // Display 177 was given stream id 77. With that the only free id, the next start has no other
  // choice.
  f.streams->stop_stream(*f.m, 100 + 77);
  f.start(1);
  f.rt.run_until_idle();
  ASSERT_EQ(f.host->capture_requests.size(), 1u);
  EXPECT_EQ(f.host->capture_requests[0].frame_byte, 77);
  // The made-up starts have no task behind them, so they are dropped before the fixture is torn
  // down.
  f.m->streams.pending_starts.clear();
}

// When the session loop doesn't take the outcome, no entry will ever own the capture. The start
// task has to stop it itself, or it would go on running.
TEST(DisplayStart, ClosedInboxStopsTheNewStream) {
  DisplayFixture f;
  f.inbox_open = false;
  f.add_display(1, 640, 480);
  f.start(1);
  f.rt.run_until_idle();
  ASSERT_EQ(f.host->captures.size(), 1u);
  f.host->captures[0]->pump();
  EXPECT_TRUE(f.host->captures[0]->stopped);
}

// ---- layout and viewports ---------------------------------------------------

TEST(DisplayViewports, ThresholdAndHoldOff) {
  DisplayFixture f;
  // Makes the fake capture accept a new size while running. Without it a size change takes the
  // restart path tested below.
  f.host->resizable = true;
  f.m->features[kFeatureViewport] = 1;
  f.add_display(1, 1920, 1080);
  f.m->viewports[1] = PixelSize{1280, 720};
  f.start(1);
  f.settle();
  auto& e = f.m->streams.entries.at(0);
  ASSERT_TRUE(e.live_resize);
  EXPECT_EQ(e.scaled, (PixelSize{1280, 720}));
  // Returns all resizes so far, so the numbers in the steps are running totals. An empty size in
  // the list means native.
  auto resizes = [&] {
    auto& c = *f.host->captures.at(0);
    c.pump();
    std::vector<std::optional<PixelSize>> out;
    for (const auto& cmd : c.commands) {
      if (auto* r = std::get_if<stream_command::Resize>(&cmd)) out.push_back(r->max_size);
    }
    return out;
  };
  struct Step {
    kova_rt::Duration wait;
    std::optional<PixelSize> viewport;
    std::size_t resizes;
  };
  const std::vector<Step> steps = {
      {0ms, PixelSize{1200, 675}, 0},   // 6 %: kept
      {0ms, PixelSize{1100, 619}, 1},   // 14 %: applied (no earlier change)
      {500ms, PixelSize{800, 450}, 1},  // within a second of the last change
      {499ms, PixelSize{800, 450}, 1},
      {1ms, PixelSize{800, 450}, 2},    // a whole second later
      {2s, std::nullopt, 3},            // back to native, not thresholded
  };
  for (const auto& step : steps) {
    f.rt.advance(step.wait);
    if (step.viewport) {
      f.m->viewports[1] = *step.viewport;
    } else {
      f.m->viewports.erase(1);
    }
    // A change that is held back is not applied later by a timer; it takes another call, which
    // reads the viewport afresh.
    f.streams->apply_encode_size(*f.m, f.rt.clock().now());
    EXPECT_EQ(resizes().size(), step.resizes);
  }
  const auto r = resizes();
  // The viewport is 619 high, but 1100 x 1080 / 1920 = 618.75 goes down to an even 618.
  EXPECT_EQ(r[0], (PixelSize{1100, 618}));
  EXPECT_EQ(r[2], std::nullopt);
  EXPECT_EQ(f.m->streams.entries.at(0).pixels, 1920u * 1080);
}

TEST(DisplayViewports, FixedSizeStreamRestartsWithANewId) {
  DisplayFixture f;
  f.m->features[kFeatureViewport] = 1;
  f.add_display(1, 1920, 1080);
  f.start(1);
  f.settle();
  const std::uint8_t first = f.m->streams.entries.at(0).stream;
  // Drops the messages of the first start, so the stop and the layout found below come from the
  // restart.
  f.sent();
  f.m->viewports[1] = PixelSize{960, 540};
  f.streams->apply_encode_size(*f.m, f.rt.clock().now());
  f.settle();
  ASSERT_EQ(f.m->streams.entries.size(), 1u);
  // The new size comes as a new stream under a new id, so its frames can't be taken for those of
  // the old one.
  EXPECT_NE(f.m->streams.entries[0].stream, first);
  f.host->captures.at(0)->pump();
  EXPECT_TRUE(f.host->captures[0]->stopped);
  EXPECT_EQ(f.host->capture_requests.at(1).encode_size, (PixelSize{960, 540}));
  EXPECT_TRUE(f.m->streams.entries[0].last_resize);  // a restart holds off the next change
  bool stop = false;
  bool layout = false;
  for (const auto& msg : f.sent()) {
    if (msg.msg_case() == HostCase::kVideoStop) stop = msg.video_stop().stream() == first;
    if (msg.msg_case() == HostCase::kLayout) layout = true;
  }
  EXPECT_TRUE(stop);
  EXPECT_TRUE(layout);
}

TEST(DisplayLayout, LastShownDisplayGoneShowsThePrimary) {
  DisplayFixture f;
  std::vector<std::vector<std::uint32_t>> stored;
  f.m->store_inherited_selection = [&](std::span<const std::uint32_t> s) { stored.emplace_back(s.begin(), s.end()); };
  f.add_display(1, 1920, 1080);
  f.add_display(2, 1280, 800, true);
  f.add_display(3, 1280, 800);
  f.m->wanted_displays = {1};
  f.start(1);
  f.settle();
  f.sent();
  HostDisplayLayout next;
  next.generation = 7;
  // The primary is listed second on purpose: taking the first display in the list would pick 3 and
  // fail.
  next.displays = {HostDisplay{3, false, PixelSize{1280, 800}}, HostDisplay{2, true, PixelSize{1280, 800}}};
  f.display->layout = next;
  f.streams->on_displays_changed(*f.m, next);
  EXPECT_EQ(f.m->wanted_displays, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(stored, (std::vector<std::vector<std::uint32_t>>{{2}}));
  // Not settled here, so the replacement is still pending. The layout message and the demand below
  // count it already.
  ASSERT_EQ(f.m->streams.pending_starts.size(), 1u);
  EXPECT_EQ(f.m->streams.pending_starts[0].display, 2u);
  EXPECT_EQ(f.m->streams.layout_generation, 7u);
  std::vector<std::uint32_t> streaming;
  for (const auto& msg : f.sent()) {
    if (msg.msg_case() == HostCase::kLayout) streaming = msg.layout().streaming();
  }
  EXPECT_EQ(streaming, (std::vector<std::uint32_t>{2}));
  ASSERT_FALSE(f.flow->rate_limits.empty());
  // The second value is the demand of the pending stream: 0.07 bits for each pixel at 60 frames a
  // second, about 4.3 Mbit/s for 1280 x 800.
  EXPECT_EQ(f.flow->rate_limits.back().second, std::optional<std::uint32_t>(static_cast<std::uint32_t>(0.07 * 1280 * 800 * 60)));
}

// The viewer gets the displays as the Mac described them, with the
// streaming list of the session.
TEST(DisplayLayout, LayoutCarriesWhatTheMacReported) {
  DisplayFixture f;
  f.add_display(4, 2560, 1600, true);
  auto reported = std::make_shared<kova::v1::DisplayLayout>();
  kova::v1::DisplayInfo info;
  info.set_id(4);
  info.set_name("Built-in Display");
  info.mutable_frame()->set_width(2560);
  info.mutable_frame()->set_height(1600);
  info.set_scale(2.0f);
  info.set_refresh_hz(120.0f);
  info.set_primary(true);
  info.mutable_modes()->emplace_back().mutable_size()->set_width(1280);
  info.set_color_space(kova::v1::ColorSpace::COLOR_SPACE_DISPLAY_P3);
  reported->mutable_displays()->push_back(info);
  reported->mutable_streaming()->push_back(99);  // the Mac's, not the session's
  f.display->layout.generation = 3;
  f.display->layout.reported = reported;
  f.m->wanted_displays = {4};
  f.start(4);
  // The start is still pending, yet its display has to appear in the streaming list that goes out.
  f.streams->sync_streams(*f.m, f.display->layout);
  std::optional<kova::v1::DisplayLayout> sent;
  for (const auto& msg : f.sent()) {
    if (msg.msg_case() == HostCase::kLayout) sent = msg.layout();
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->generation(), 3u);
  ASSERT_EQ(sent->displays().size(), 1u);
  EXPECT_EQ(sent->displays()[0], info);
  EXPECT_EQ(sent->streaming(), std::vector<std::uint32_t>{4});
}

TEST(DisplayLayout, DemandFollowsTheStreams) {
  DisplayFixture f;
  f.m->settings.set_max_kbps(2'000);
  f.streams->update_video_load(*f.m);
  // The first value is the viewer's limit in full, without the 160,000 deduction. The second is
  // the demand, which is absent while nothing streams.
  EXPECT_EQ(f.flow->rate_limits.back(), (std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>{
                                            2'000'000u, std::nullopt}));
  f.add_display(1, 1920, 1080);
  f.start(1);
  f.streams->update_video_load(*f.m);
  // 1920 x 1080 would want more than 8 Mbit/s, so the demand is cut to the viewer's limit.
  EXPECT_EQ(f.flow->rate_limits.back().second, std::optional<std::uint32_t>(2'000'000u));
}

// ---- restarts --------------------------------------------------------------

TEST(DisplayRestarts, DelaysGrowToFifteenSeconds) {
  DisplayFixture f;
  f.streams->schedule_capture_restart(*f.m, 4);  // no entry: nothing
  f.rt.advance(60s);
  EXPECT_TRUE(f.restarts_due.empty());
  f.m->restart_records[4] = {};
  // The delay doubles from 2 s and would reach 16 at the fourth try, where the 15 s ceiling takes
  // over. Checking 1 ms before and then at the moment pins the delay exactly.
  for (const auto secs : {2, 4, 8, 15, 15}) {
    f.streams->schedule_capture_restart(*f.m, 4);
    f.rt.advance(std::chrono::seconds(secs) - 1ms);
    EXPECT_TRUE(f.restarts_due.empty()) << secs;
    f.rt.advance(1ms);
    EXPECT_EQ(f.restarts_due, (std::vector<std::uint32_t>{4})) << secs;
    f.restarts_due.clear();
  }
  f.m->restart_records[4].attempts = ~std::uint32_t{0};
  f.streams->schedule_capture_restart(*f.m, 4);  // saturates
  // The count stays at its maximum. Wrapping to 0 would bring the short first delays back.
  EXPECT_EQ(f.m->restart_records[4].attempts, ~std::uint32_t{0});
}

TEST(DisplayRestarts, StartRetriesThenGivesUp) {
  DisplayFixture f;
  f.m->wanted_displays = {4};
  const HostError busy(HostError::Kind::Busy);
  // Failed starts have their own schedule: it runs to 16 s without the 15 s ceiling, and after
  // four tries the fifth is refused, so the caller has to treat the failure as final.
  for (const auto secs : {2, 4, 8, 16}) {
    ASSERT_TRUE(f.streams->retry_start(*f.m, 4, busy));
    f.rt.advance(std::chrono::seconds(secs) - 1ms);
    EXPECT_TRUE(f.restarts_due.empty()) << secs;
    f.rt.advance(1ms);
    EXPECT_EQ(f.restarts_due.size(), 1u) << secs;
    f.restarts_due.clear();
  }
  EXPECT_FALSE(f.streams->retry_start(*f.m, 4, busy));
  f.m->wanted_displays.clear();
  // Display 5 has used no retries, so the refusal comes from its not being wanted and not from the
  // count.
  EXPECT_FALSE(f.streams->retry_start(*f.m, 5, busy));  // not shown
}

TEST(DisplayRestarts, ResetClosesEveryStream) {
  DisplayFixture f;
  f.add_display(1, 640, 480);
  f.add_display(2, 640, 480);
  f.start(1);
  f.start(2);
  f.settle();
  f.m->restart_records[3] = {};
  f.start(1);  // a pending start as well
  f.streams->reset_streams(*f.m);
  EXPECT_TRUE(f.m->streams.entries.empty());
  EXPECT_TRUE(f.m->streams.pending_starts.empty());
  EXPECT_TRUE(f.m->restart_records.empty());
  int stops = 0;
  for (const auto& msg : f.sent()) stops += msg.msg_case() == HostCase::kVideoStop;
  // One stop for each running stream. The start that was still pending adds none.
  EXPECT_EQ(stops, 2);
  f.settle();  // the late start finds nobody waiting: its stream is stopped
  EXPECT_TRUE(f.m->streams.entries.empty());
  for (auto& c : f.host->captures) {
    c->pump();
    EXPECT_TRUE(c->stopped);
  }
}

// ---- property ----------------------------------------------------------------

// Random viewers, layouts, viewports, settings and flow targets through
// starts, stops, layout and viewport changes: stream ids stay unique over the
// running and pending streams, and every rate handed out is at least 1.
TEST(DisplayProperty, RandomSessionsKeepIdsUniqueAndRatesPositive) {
  // Fixed seeds make a failure repeatable, and the messages name the seed and the step to go back
  // to.
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    // Both ends are included, so `pick(0, 3)` has four outcomes.
    const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
      return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    const auto chance = [&](int percent) { return pick(0, 99) < static_cast<std::uint64_t>(percent); };
    const auto u32 = [&] {
      // Edges as often as ordinary values.
      switch (pick(0, 3)) {
        case 0: return std::uint32_t{0};
        case 1: return std::numeric_limits<std::uint32_t>::max();
        case 2: return static_cast<std::uint32_t>(pick(1, 5'000));
        default: return static_cast<std::uint32_t>(pick(0, std::numeric_limits<std::uint32_t>::max()));
      }
    };
    DisplayFixture f;
    f.hello->mutable_decoders()->clear();
    // May add no decoder at all, so sessions without a usable video codec are covered too.
    for (std::uint64_t i = 0, n = pick(0, 3); i < n; ++i) {
      f.add_decoder(static_cast<Codec>(pick(0, 6)), chance(50), static_cast<std::uint32_t>(pick(0, 16)));
    }
    if (chance(70)) {
      auto& caps = *f.hello->mutable_screen_caps();
      caps.set_profile_version(static_cast<std::uint32_t>(pick(0, 3)));
      caps.set_max_update_bytes(u32());
      caps.set_max_inflight_bytes(u32());
      caps.set_max_pixels(pick(0, 1) ? 0 : pick(0, ~std::uint64_t{0}));
      caps.set_max_tiles(u32());
      if (chance(50)) {
        caps.mutable_max_size()->set_width(u32());
        caps.mutable_max_size()->set_height(u32());
      }
    }
    if (chance(70)) {
      auto& dev = *f.hello->mutable_device();
      dev.set_hardware_video_decode(chance(70));
    }
    for (const std::int32_t feature : {2, 30, 36, 45, 46, 47}) {
      if (chance(60)) f.m->features[feature] = static_cast<std::uint32_t>(pick(1, 3));
    }
    if (chance(10)) f.m->video_ruled_out = true;
    const auto new_layout = [&] {
      HostDisplayLayout layout;
      layout.generation = static_cast<std::uint32_t>(pick(0, 1'000));
      for (std::uint64_t i = 0, n = pick(0, 4); i < n; ++i) {
        const auto id = static_cast<std::uint32_t>(pick(1, 6));
        // A repeated id is skipped, so a layout has unique displays and may have fewer than drawn,
        // even none.
        if (layout.find(id)) continue;
        std::optional<PixelSize> mode;
        // One display in ten has no known size, and the others may have a side of 0. Starts and
        // shares must cope with both.
        if (chance(90)) mode = PixelSize{static_cast<std::uint32_t>(pick(0, 16'384)), static_cast<std::uint32_t>(pick(0, 16'384))};
        layout.displays.push_back(HostDisplay{id, chance(30), mode});
      }
      return layout;
    };
    f.display->layout = new_layout();
    f.m->wanted_displays = {1};
    for (int step = 0; step < 250; ++step) {
      auto& st = f.m->settings;
      switch (pick(0, 9)) {
        case 0:
          st.set_max_kbps(u32());
          st.set_max_fps(u32());
          st.set_quality(static_cast<kova::v1::QualityPreset>(pick(0, 3)));
          st.set_codec_preference(static_cast<Codec>(pick(0, 5)));
          st.set_chroma_444(chance(50));
          st.set_sharp_text(chance(30));
          st.set_low_cpu(chance(20));
          st.set_low_latency(chance(50));
          f.m->viewer_max_fps = u32();
          f.streams->update_video_load(*f.m);
          f.streams->update_video_target(*f.m);
          break;
        case 1:
          f.m->flow_target = chance(20) ? std::nullopt
                                         : std::optional(FlowTarget{u32(), static_cast<std::uint32_t>(pick(1, 240))});
          f.streams->update_video_target(*f.m);
          break;
        case 2:
        case 3: {
          const auto id = static_cast<std::uint32_t>(pick(1, 6));
          const auto mode = static_cast<StreamMode>(pick(0, 2));
          // The id may be missing from the layout, already streaming or already pending. None of
          // these may lead to a shared stream id.
          f.streams->start_stream(*f.m, id, f.display->layout, mode, static_cast<std::uint8_t>(pick(0, 255)), chance(20));
          break;
        }
        // Outcomes are handed back only in this step, so starts stay pending across stops, layout
        // changes and other starts, and may come back to a session that has moved on.
        case 4: f.settle(); break;
        case 5:
          if (chance(50)) {
            f.m->viewports[static_cast<std::uint32_t>(pick(1, 6))] = PixelSize{u32(), u32()};
          } else {
            f.m->viewports.clear();
          }
          f.rt.advance(std::chrono::milliseconds(pick(0, 1'500)));
          f.streams->apply_encode_size(*f.m, f.rt.clock().now());
          break;
        case 6:
          f.display->layout = new_layout();
          f.streams->on_displays_changed(*f.m, f.display->layout);
          break;
        case 7: f.streams->stop_stream(*f.m, static_cast<std::uint32_t>(pick(1, 6))); break;
        case 8:
          // May hit a capture that was stopped long ago, so `stream_gone` can also be told of a
          // stream that is no longer current.
          if (!f.host->captures.empty()) f.host->captures[pick(0, f.host->captures.size() - 1)]->fail(std::nullopt);
          f.rt.run_until_idle();
          for (const auto& [display, stream] : std::exchange(f.ended, {})) f.streams->stream_gone(*f.m, display, stream);
          break;
        default: f.streams->update_video_load(*f.m); break;
      }
      // The set drops duplicates, so it is smaller than the count as soon as two streams share an
      // id. Running and pending streams go into the same set, as they draw on the same ids.
      std::set<std::uint8_t> ids;
      std::size_t count = 0;
      for (const auto& e : f.m->streams.entries) {
        ids.insert(e.stream);
        ++count;
        EXPECT_GE(e.target->load(), 1u) << seed << " " << step;
        EXPECT_GE(e.pixels, 1u);
      }
      for (const auto& p : f.m->streams.pending_starts) {
        ids.insert(p.stream);
        ++count;
      }
      ASSERT_EQ(ids.size(), count) << "seed " << seed << " step " << step;
    }
    // Lets the last queued starts run, so their capture requests are checked as well.
    f.settle();
    for (const auto& r : f.host->capture_requests) {
      EXPECT_GE(r.bitrate, 1u) << seed;
      EXPECT_GE(r.fps, 5u);
      // Requests stay within 5 to 240 fps whatever the settings, the viewer or the flow target
      // asked for.
      EXPECT_LE(r.fps, 240u);
      EXPECT_GE(r.bit_depth, 8u);
      if (r.encode_size) {
        EXPECT_GE(r.encode_size->width, 2u);
        EXPECT_EQ(r.encode_size->width % 2, 0u);
      }
    }
    for (std::size_t i = 0; i < f.host->captures.size(); ++i) {
      for (const auto& rate : f.rates(i)) {
        EXPECT_GE(rate.fps, 1u);
        // Tile streams are left out because their SetRate carries a bitrate of 0 by design.
        if (!f.host->captures[i]->tiles()) {
          EXPECT_GE(rate.bps, 1u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kova_session
