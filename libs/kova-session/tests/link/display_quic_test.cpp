// A display stream end to end over a real QUIC link on loopback: a scripted
// 60 fps capture through the relay, the session loop and the real flow
// sender to the reference viewer, which reassembles and checks every frame;
// a capture that fails mid-stream comes back as a new stream, and selecting
// another display stops the first.
#include <gtest/gtest.h>

#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "quic_pair.hpp"
#include "kova_session/media/display_streams.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/ref_viewer.hpp"

namespace kova_session {
namespace {

using namespace std::chrono_literals;

using test::QuicPair;

// Hands the viewer's media feedback to the flow (the datagram routing of a
// full session does the same).
struct FeedbackToFlow final : InputPath {
  std::shared_ptr<kova_flow::MediaFlow> flow;
  explicit FeedbackToFlow(std::shared_ptr<kova_flow::MediaFlow> f) : flow(std::move(f)) {}
  // The session hands over input batches here, and each one goes to the flow unparsed, with the
  // session's own timestamp. The ack state stays unnamed and untouched, so this path never
  // acknowledges any input.
  void handle_input_batch(std::span<const std::uint8_t> d, InputAckState&, kova_rt::Instant now) override {
    flow->on_datagram(d, now);
  }
  void set_allowed(bool) override {}
  // There is no real input in this test, so the remaining answers are inert: no last input time,
  // no held keys or buttons to release, and a lease of 0.
  std::optional<kova_rt::Instant> last_input() const override { return std::nullopt; }
  std::vector<kova_session::EncodedInputEvent> take_held_releases() override { return {}; }
  std::uint32_t lease() const override { return 0; }
};

std::uint64_t steady_us(kova_rt::Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// What the script brings back to the test body. It records results here instead of asserting,
// because ASSERT_* expands to a plain return, which a coroutine may not contain.
struct DisplayRunOutcome {
  std::string failure;
  std::uint64_t complete_first = 0;  // frames the viewer completed of the first capture
  std::uint64_t complete_total = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t lost = 0;
  std::uint8_t first_stream = 0;
  std::uint8_t second_stream = 0;
  std::uint32_t first_epoch = 0;
  std::uint32_t second_epoch = 0;
  bool first_stopped = false;
  bool video_stop_sent = false;
};

TEST(DisplayOverQuic, ScriptedCaptureReachesTheReferenceViewer) {
  QuicPair pair;
  const auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  auto& clock = pair.rt->clock();
  // The script takes the receiving half, so it can look for the VideoStop message that the session
  // queues.
  auto [tx, rx] = make_outbound_queue();
  auto session = std::make_shared<Session>(std::move(tx), pair.strand, clock);
  session->ports.link = viewer_link_over(ends.host);
  auto flow = std::make_shared<kova_flow::FlowSender>(pair.on_strand(ends.host, [](const auto& l) { return l->max_datagram_size(); }), clock.now());
  session->ports.input = std::make_shared<FeedbackToFlow>(flow);
  auto host = std::make_shared<kova_test::FakeDesktop>();
  auto displays = std::make_shared<kova_test::FakeDisplayService>();
  // Both displays have the same size, so the switch from 1 to 2 differs only in the id and the
  // primary flag.
  displays->layout.displays = {HostDisplay{1, true, PixelSize{1280, 720}}, HostDisplay{2, false, PixelSize{1280, 720}}};
  auto hello = std::make_shared<kova::v1::ViewerHello>();
  kova::v1::DecoderCaps decoder;
  decoder.set_codec(kova::v1::Codec::CODEC_H264);
  hello->mutable_decoders()->push_back(std::move(decoder));
  auto& m = session->media;
  m.flow = flow;
  m.desktop = kova_test::session_desktop(host);
  m.display_service = displays;
  m.displays = std::make_shared<SessionDisplayStreams>();
  m.hello = hello;
  m.permissions.view = true;
  m.features[1] = 1;
  m.features[2] = 1;
  auto loop = spawn_session_main_loop(*session);

  auto viewer = std::make_shared<kova_test::ref_viewer::Viewer>(
      kova_rt::Instant{}, kova_test::ref_viewer::ViewerConfig{
                              .verify = [](std::uint32_t frame, std::span<const std::uint8_t> bytes) {
                                // Byte i of frame f must be (f * 31 + i) mod 256. Byte 200 of
                                // frame 2 is 62 + 200 = 262, so 6. A fragment put at a wrong
                                // offset fails unless the shift is a multiple of 256.
                                for (std::size_t i = 0; i < bytes.size(); ++i) {
                                  if (bytes[i] != static_cast<std::uint8_t>(frame * 31 + i)) return false;
                                }
                                return true;
                              }});
  // The viewer reads the host's datagrams and answers with its feedback.
  auto viewer_task = kova_rt::spawn(
      session->strand,
      [](std::shared_ptr<kova_net::Link> link, std::shared_ptr<kova_test::ref_viewer::Viewer> v,
         kova_rt::Clock& clock) -> boost::asio::awaitable<void> {
        // Feedback is polled only after a datagram arrived, so the viewer stays silent on a silent
        // link. A failed read ends the task, while a failed send is ignored and the loop goes on.
        for (;;) {
          auto d = co_await link->read_datagram();
          if (!d) co_return;
          v->on_datagram(*d, clock.now());
          for (auto& out : v->poll(clock.now())) (void)link->send_datagram(std::move(out));
        }
      }(ends.viewer, viewer, clock),
      "ref-viewer");

  // The test's script runs on the session's strand, beside the loop.
  auto script = [](std::shared_ptr<Session> s, std::shared_ptr<kova_test::FakeDesktop> host,
                   std::shared_ptr<kova_test::ref_viewer::Viewer> v, kova_rt::Clock& clock,
                   OutboundReceiver rx) -> boost::asio::awaitable<DisplayRunOutcome> {
    DisplayRunOutcome out;
    // Polls every 2 ms for at most 15 seconds and evaluates the condition once more at the end, so
    // a change during the last sleep still counts. Capturing by reference works because the script
    // awaits each call within its own frame.
    const auto wait_for = [&](auto done) -> boost::asio::awaitable<bool> {
      const auto deadline = clock.now() + 15s;
      while (!done() && clock.now() < deadline) co_await kova_rt::sleep_for(clock, 2ms);
      co_return done();
    };
    // Frames are paced against an absolute time that advances by 16,667 us, so the time spent
    // sending does not add up: 60 frames take about 1.00002 s, including the wait after the last
    // one.
    const auto play = [&](kova_test::ScriptedCapture& c, int frames) -> boost::asio::awaitable<bool> {
      auto next = clock.now();
      for (int i = 0; i < frames; ++i) {
        c.pump();
        // The first frame of each capture is flagged KEY because a new stream has no earlier frame
        // to build on. A refused send ends the playback at once.
        if (!co_await c.send(c.frame(1'500, i == 0 ? kova_flow::FrameFlags::KEY : 0, steady_us(clock.now())))) {
          co_return false;
        }
        next += std::chrono::microseconds(16'667);
        co_await kova_rt::sleep_until(clock, next);
      }
      co_return true;
    };
    const std::vector<std::uint32_t> first = {1};
    apply_display_selection(s->media, first);
    // The capture is looked up with at(), which throws when there is none, so the script first
    // waits for the stream's entry.
    if (!co_await wait_for([&] { return !s->media.streams.entries.empty(); })) {
      out.failure = "the first stream did not start";
      co_return out;
    }
    auto c1 = host->captures.at(0);
    out.first_stream = c1->request.frame_byte;
    out.first_epoch = c1->request.epoch;
    // A failure here does not end the script: the later steps still run, and a later failure would
    // replace this text.
    if (!co_await play(*c1, 60)) out.failure = "the first capture ended early";
    (void)co_await wait_for([&] { return v->stats().frames_complete >= 60; });
    // Read before the capture is made to fail, so no frame of the second capture can be in it. If
    // the wait above timed out, the lower count makes the test fail.
    out.complete_first = v->stats().frames_complete;

    c1->fail(HostError(HostError::Kind::Busy));
    // The size must be exactly 2: the failed capture stays in the list and the restarted one is
    // added behind it.
    if (!co_await wait_for([&] { return host->captures.size() == 2 && !s->media.streams.entries.empty(); })) {
      out.failure = "the capture was not restarted";
      co_return out;
    }
    auto c2 = host->captures.at(1);
    out.second_stream = c2->request.frame_byte;
    out.second_epoch = c2->request.epoch;
    if (!co_await play(*c2, 30)) out.failure = "the second capture ended early";
    (void)co_await wait_for([&] { return v->stats().frames_complete >= 90; });
    // The viewer is the same for both captures and its counters run on, so the total is 60 + 30 =
    // 90.
    out.complete_total = v->stats().frames_complete;
    out.mismatches = v->stats().decode_mismatches;
    out.lost = v->stats().frames_lost;

    // Empties the queue so that the search below sees only what the new selection queued. From
    // here to the end there is no co_await, so no other work on this strand can slip in between.
    while (rx.try_recv()) {
    }
    const std::vector<std::uint32_t> second = {2};
    // The new list leaves out display 1, and that is what must stop its stream.
    apply_display_selection(s->media, second);
    c2->pump();
    // "First" means the stream of display 1, which by now runs on the second capture, so the stop
    // is looked for on c2.
    out.first_stopped = c2->stopped;
    while (auto msg = rx.try_recv()) {
      if (msg->msg_case() == kova::v1::HostMessage::MsgCase::kVideoStop) {
        // The stop must name the stream that was running, not the one that had already failed. The
        // |= keeps a match when further stop messages follow.
        out.video_stop_sent |= msg->video_stop().stream() == out.second_stream;
      }
    }
    co_return out;
  };
  const DisplayRunOutcome o = pair.rt->block_on(pair.strand, 
      [](kova_rt::JoinHandle<DisplayRunOutcome> h) -> boost::asio::awaitable<DisplayRunOutcome> {
        // A script that ended without a value, for example by an exception, becomes an outcome
        // with a failure text, so the checks below still have something to report.
        auto r = co_await h.join();
        co_return r.value_or(DisplayRunOutcome{"the script failed"});
      }(kova_rt::spawn(session->strand, script(session, host, viewer, clock, std::move(rx)), "script")));

  pair.rt->block_on(pair.strand, [](kova_rt::JoinHandle<void> loop, kova_rt::JoinHandle<void> viewer,
                       std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
    // Stopping the streams touches the session: on its strand.
    auto stop = kova_rt::spawn(s->strand, [](std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
      // The streams are reset while the loop is still running, and this task is joined before the
      // loop is aborted.
      if (s->media.displays) s->media.displays->reset_streams(s->media);
      co_return;
    }(s), "stop");
    (void)co_await stop.join();
    // Both tasks loop without an end of their own while the link is open, so they are aborted
    // first and then joined. The feature tasks are shut down last, after the loop has ended.
    loop.abort();
    viewer.abort();
    (void)co_await loop.join();
    (void)co_await viewer.join();
    co_await s->feature_tasks.shutdown();
  }(std::move(loop), std::move(viewer_task), session));

  // Checked first because a script that returned early leaves the other fields at their defaults.
  ASSERT_EQ(o.failure, "");
  EXPECT_EQ(o.complete_first, 60u);
  EXPECT_EQ(o.complete_total, 90u);
  EXPECT_EQ(o.mismatches, 0u);
  EXPECT_EQ(o.lost, 0u);
  // The restarted capture must differ in both stream byte and epoch, even though it shows the same
  // display.
  EXPECT_NE(o.first_stream, o.second_stream);
  EXPECT_NE(o.first_epoch, o.second_epoch);
  EXPECT_TRUE(o.first_stopped);
  EXPECT_TRUE(o.video_stop_sent);
}

}  // namespace
}  // namespace kova_session
