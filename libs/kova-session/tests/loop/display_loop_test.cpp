// The display streams inside a running session loop: frames through the
// relay into the media flow and the statistics, and the restart cycle of a
// capture that stops or fails to start.
#include <gtest/gtest.h>

#include <algorithm>

#include "kova/v1/hello.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/display_streams.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;
using DisplayMsgCase = kova::v1::HostMessage::MsgCase;

struct DisplayLoopFixture {
  kova_rt::TestRuntime rt;
  std::optional<OutboundReceiver> out;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::shared_ptr<kova_test::FakeDisplayService> display_service = std::make_shared<kova_test::FakeDisplayService>();
  std::unique_ptr<Session> s;
  kova_rt::JoinHandle<void> loop;

  DisplayLoopFixture() {
    auto [tx, rx] = make_outbound_queue();
    out.emplace(std::move(rx));
    s = std::make_unique<Session>(std::move(tx), rt.executor(), rt.clock());
    s->ports.link = link;
    auto& m = s->media;
    m.flow = flow;
    m.desktop = kova_test::session_desktop(host);
    m.display_service = display_service;
    m.displays = std::make_shared<SessionDisplayStreams>();
    auto hello = std::make_shared<kova::v1::ViewerHello>();
    kova::v1::DecoderCaps d;
    d.set_codec(kova::v1::Codec::CODEC_H264);
    hello->mutable_decoders()->push_back(std::move(d));
    m.hello = hello;
    m.permissions.view = true;
    m.features[1] = 1;
    m.features[2] = 1;
    display_service->layout.displays = {HostDisplay{1, true, PixelSize{1920, 1080}},
                                        HostDisplay{2, false, PixelSize{1280, 720}}};
  }
  ~DisplayLoopFixture() {
    if (s->media.displays) s->media.displays->reset_streams(s->media);
    loop.abort();
    rt.run_until_idle();
  }
  void start(std::vector<std::uint32_t> shown = {1}) {
    loop = spawn_session_main_loop(*s);
    rt.run_until_idle();
    apply_display_selection(s->media, shown);
    rt.run_until_idle();
  }
  kova_test::ScriptedCapture& capture(std::size_t i = SIZE_MAX) {
    return *(i == SIZE_MAX ? host->captures.back() : host->captures.at(i));
  }
  std::vector<kova::v1::HostMessage> sent() {
    std::vector<kova::v1::HostMessage> v;
    while (auto m = out->try_recv()) {
      if (m->msg_case() != DisplayMsgCase::kStats) v.push_back(std::move(*m));
    }
    return v;
  }
  void run_for(kova_rt::Duration d) { rt.advance(d); }
  std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(rt.clock().now().time_since_epoch()).count());
  }
};

TEST(DisplayLoop, FramesReachTheFlowAndTheStatistics) {
  DisplayLoopFixture f;
  f.start();
  ASSERT_EQ(f.host->captures.size(), 1u);
  ASSERT_EQ(f.s->media.streams.entries.size(), 1u);
  auto& c = f.capture();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(c.emit(5'000, i == 0 ? kova_flow::FrameFlags::KEY : 0, f.now_us() - 4'000));
    f.rt.run_until_idle();
    f.run_for(10ms);
  }
  ASSERT_EQ(f.flow->video_frames.size(), 30u);
  EXPECT_EQ(f.flow->video_frames[0].stream, f.s->media.streams.entries[0].stream);
  EXPECT_EQ(f.flow->video_frames[29].frame_number, 29u);
  EXPECT_EQ(f.flow->frame_deadlines[0] - (f.rt.clock().now() - 300ms), 150ms);
  // Each frame is recorded with the flow before it is sent.
  ASSERT_EQ(f.flow->frame_samples.size(), 30u);
  EXPECT_EQ(f.flow->frame_samples[0].key, f.s->media.streams.entries[0].stream);
  EXPECT_EQ(f.flow->frame_samples[0].flags, kova_flow::FrameFlags::KEY);
  EXPECT_EQ(f.flow->frame_samples[1].flags, 0);
  EXPECT_EQ(f.flow->frame_samples[1].bytes, 5'000u);
  EXPECT_EQ(f.flow->frame_samples[1].units, 17);  // one interval at 60 frames a second
  EXPECT_EQ(f.flow->frame_samples[1].figures[0], 4.0F);
  kova::v1::HostStats st;
  fill_host_stats(f.s->stats.window(), f.rt.clock().now(), std::nullopt, st);
  EXPECT_EQ(st.capture_fps(), 30u);
  EXPECT_EQ(st.encode_ms_p50(), 4.0F);
  EXPECT_EQ(st.encode_ms_p95(), 4.0F);
}

std::vector<kova::v1::VideoStreamStart> video_starts(const std::vector<kova::v1::HostMessage>& ms) {
  std::vector<kova::v1::VideoStreamStart> out;
  for (const auto& m : ms) {
    if (m.has_video_start()) out.push_back(m.video_start());
  }
  return out;
}

// The viewer learns each video stream from the control stream: announced
// with what the capture reported before any frame of it reaches the flow,
// again (new size) before the first frame after its encoder restarted, and
// anew with a new stream id and epoch when the capture itself restarts.
TEST(DisplayLoop, VideoStreamsAreAnnouncedBeforeTheirFrames) {
  DisplayLoopFixture f;
  f.host->video_info = {.codec = 2, .width = 1920, .height = 1080, .chroma = 1, .bit_depth = 8, .name = "enc"};
  f.start();
  ASSERT_EQ(f.host->captures.size(), 1u);
  const auto& e = f.s->media.streams.entries.at(0);
  auto starts = video_starts(f.sent());
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_TRUE(f.flow->video_frames.empty());
  const auto& v = starts[0];
  EXPECT_EQ(v.stream(), e.stream);
  EXPECT_EQ(v.display(), 1u);
  EXPECT_EQ(v.epoch(), f.capture().request.epoch);
  EXPECT_EQ(v.codec(), kova::v1::Codec::CODEC_H265);
  EXPECT_EQ(v.chroma(), kova::v1::Chroma::CHROMA_420);
  EXPECT_EQ(v.bit_depth(), 8u);
  EXPECT_EQ(v.size().width(), 1920u);
  EXPECT_EQ(v.size().height(), 1080u);
  EXPECT_EQ(v.source().width(), 1920u);
  EXPECT_EQ(v.source().height(), 1080u);
  EXPECT_EQ(v.color_space(), kova::v1::ColorSpace::COLOR_SPACE_BT709);
  EXPECT_FALSE(v.full_range());
  EXPECT_TRUE(v.ltr());
  EXPECT_TRUE(f.capture().request.long_term_references);

  ASSERT_TRUE(f.capture().emit(500, kova_flow::FrameFlags::KEY, f.now_us()));
  f.rt.run_until_idle();
  EXPECT_EQ(f.flow->video_frames.size(), 1u);
  EXPECT_TRUE(video_starts(f.sent()).empty());  // told once

  // The encoder restarted at another size: told with the next frame.
  f.capture().cell->announce({.codec = 2, .width = 1280, .height = 720, .chroma = 1, .bit_depth = 8});
  f.rt.run_until_idle();
  EXPECT_TRUE(video_starts(f.sent()).empty());
  ASSERT_TRUE(f.capture().emit(500, kova_flow::FrameFlags::KEY, f.now_us()));
  f.rt.run_until_idle();
  starts = video_starts(f.sent());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].stream(), e.stream);
  EXPECT_EQ(starts[0].epoch(), f.capture().request.epoch);
  EXPECT_EQ(starts[0].size().width(), 1280u);
  EXPECT_EQ(starts[0].size().height(), 720u);
  EXPECT_EQ(f.flow->video_frames.size(), 2u);

  // The capture stops and is started again: a new stream, told again.
  const std::uint8_t first = e.stream;
  f.capture().fail(HostError(HostError::Kind::Busy));
  f.run_for(2s);
  ASSERT_EQ(f.host->captures.size(), 2u);
  starts = video_starts(f.sent());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].stream(), first);
  EXPECT_EQ(starts[0].epoch(), f.capture().request.epoch);
}

// Restarts come after 2, 4, 8, 15, 15 s while each comes within 30 s of
// the previous successful one; after a quiet 30 s they start at 2 s again.
TEST(DisplayLoop, MidStreamFailuresRestartWithGrowingDelays) {
  DisplayLoopFixture f;
  f.start();
  const auto fail_and_wait = [&](std::chrono::seconds expected) {
    const std::size_t before = f.host->captures.size();
    const std::uint8_t old_stream = f.s->media.streams.entries.at(0).stream;
    const std::uint32_t old_epoch = f.capture().request.epoch;
    f.capture().fail(HostError(HostError::Kind::Busy));
    f.run_for(expected - 10ms);
    EXPECT_EQ(f.host->captures.size(), before) << expected.count();
    f.run_for(10ms);
    ASSERT_EQ(f.host->captures.size(), before + 1) << expected.count();
    ASSERT_EQ(f.s->media.streams.entries.size(), 1u);
    EXPECT_NE(f.s->media.streams.entries[0].stream, old_stream);
    EXPECT_NE(f.capture().request.epoch, old_epoch);
  };
  for (const auto secs : {2, 4, 8, 15, 15}) fail_and_wait(std::chrono::seconds(secs));
  EXPECT_EQ(f.s->stats.capture_restarts(), 5u);
  f.run_for(30s);
  fail_and_wait(2s);
  // The viewer was told the old stream stopped and the display still streams.
  bool stopped = false;
  for (const auto& m : f.sent()) stopped |= m.msg_case() == DisplayMsgCase::kVideoStop;
  EXPECT_TRUE(stopped);
}

// A restart whose start fails is rescheduled with the next delay, without
// the 30 s reset.
TEST(DisplayLoop, FailedRestartIsRescheduled) {
  DisplayLoopFixture f;
  f.start();
  f.host->start_script = {HostError(HostError::Kind::TimedOut), HostError(HostError::Kind::TimedOut)};
  f.capture().fail(std::nullopt);  // ended: restarted like a transient failure
  const std::size_t before = f.host->capture_requests.size();
  f.run_for(2s);
  EXPECT_EQ(f.host->capture_requests.size(), before + 1);
  f.run_for(4s);
  EXPECT_EQ(f.host->capture_requests.size(), before + 2);
  f.run_for(8s);
  EXPECT_EQ(f.host->capture_requests.size(), before + 3);
  EXPECT_EQ(f.s->media.streams.entries.size(), 1u);
  EXPECT_EQ(f.s->media.restart_records.at(1).attempts, 3u);
}

TEST(DisplayLoop, FailingStartIsRetriedFourTimes) {
  DisplayLoopFixture f;
  for (int i = 0; i < 5; ++i) f.host->start_script.push_back(HostError(HostError::Kind::Busy));
  f.start();
  std::vector<kova_rt::Duration> gaps;
  kova_rt::Instant last = f.rt.clock().now();
  std::size_t seen = f.host->capture_requests.size();
  for (int ms = 0; ms < 40'000; ms += 100) {
    f.run_for(100ms);
    if (f.host->capture_requests.size() != seen) {
      seen = f.host->capture_requests.size();
      gaps.push_back(f.rt.clock().now() - last);
      last = f.rt.clock().now();
    }
  }
  EXPECT_EQ(gaps, (std::vector<kova_rt::Duration>{2s, 4s, 8s, 16s}));
  EXPECT_TRUE(f.s->media.streams.entries.empty());
  bool notice = false;
  for (const auto& m : f.sent()) {
    if (m.msg_case() == DisplayMsgCase::kNotice) notice = m.notice().text().code().starts_with("host.capture_failed");
  }
  EXPECT_TRUE(notice);
}

TEST(DisplayLoop, FinalFailureAndOtherDisplaySelection) {
  DisplayLoopFixture f;
  f.start();
  const std::uint8_t first = f.s->media.streams.entries.at(0).stream;
  const std::vector<std::uint32_t> two = {2};
  apply_display_selection(f.s->media, two);
  f.rt.run_until_idle();
  ASSERT_EQ(f.s->media.streams.entries.size(), 1u);
  EXPECT_EQ(f.s->media.streams.entries[0].display, 2u);
  f.host->captures.at(0)->pump();
  EXPECT_TRUE(f.host->captures.at(0)->stopped);
  bool stop = false;
  for (const auto& m : f.sent()) stop |= m.msg_case() == DisplayMsgCase::kVideoStop && m.video_stop().stream() == first;
  EXPECT_TRUE(stop);

  f.capture().fail(HostError(HostError::Kind::PermissionDenied));
  f.run_for(30s);
  EXPECT_EQ(f.host->captures.size(), 2u);  // final: no restart
  EXPECT_TRUE(f.s->media.streams.entries.empty());
  bool notice = false;
  for (const auto& m : f.sent()) notice |= m.msg_case() == DisplayMsgCase::kNotice;
  EXPECT_TRUE(notice);
}

// A tiles stream's updates leave on streams of their own: the session
// starts the writer with its link and pacer, answers its go-ahead, and the
// tick hands the bytes it wrote to the flow.
TEST(DisplayLoop, TilesUpdatesGoOutOnStreamsOfTheirOwn) {
  DisplayLoopFixture f;
  auto hello = std::make_shared<kova::v1::ViewerHello>(*f.s->media.hello);
  hello->mutable_screen_caps()->set_max_update_bytes(1 << 20);
  f.s->media.hello = hello;
  f.start({});
  auto& displays = static_cast<SessionDisplayStreams&>(*f.s->media.displays);
  displays.start_stream(f.s->media, 1, f.display_service->layout, StreamMode::Tiles, 0, false);
  f.rt.run_until_idle();
  ASSERT_EQ(f.s->media.streams.entries.size(), 1u);
  ASSERT_TRUE(f.capture().tiles());
  TileTransaction t;
  t.header.set_update(1);
  t.tiles.push_back(std::make_shared<std::vector<std::uint8_t>>(5'000, 0x5a));
  ASSERT_TRUE(f.capture().emit_tiles(std::move(t)));
  f.rt.run_until_idle();
  ASSERT_EQ(f.link->host_streams.size(), 1u);
  const auto& stream = *f.link->host_streams[0];
  EXPECT_EQ(stream.priority, -5);
  EXPECT_TRUE(stream.finished);
  EXPECT_GT(stream.written.size(), 5'000u);
  f.run_for(kTickPeriod);
  ASSERT_FALSE(f.flow->acked.empty());
  EXPECT_GT(f.flow->acked.back(), 5'000u);
  EXPECT_LT(f.flow->acked.back(), stream.written.size());  // the delimiter is not counted
}

}  // namespace
}  // namespace kova_session
