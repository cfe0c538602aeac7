// A voice call end to end over a real QUIC link on loopback: the viewer rings,
// the person at the Mac accepts, the viewer's Opus voice (kova-audio's
// sender, stream 64) reaches the fake host as a 480-sample block every 10 ms
// with sound once it plays, the Mac's microphone reaches the viewer on
// stream 64 after one AudioStreamStart, a playback failure stops the blocks
// with one warning while the call goes on, and the hang-up sends audio_stop
// for stream 64 and one empty block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kova/v1/audio.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_audio/audio_sender.hpp"
#include "kova_flow/audio_writer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/host/voice.hpp"
#include "kova_session/loop/session_voice.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/audio_records.hpp"
#include "kova_test/fake_host.hpp"
#include "quic_pair.hpp"

namespace kova_session {
namespace voice_quic_test {

using namespace std::chrono_literals;
using test::QuicPair;

// What the viewer side saw and did; touched on the session's strand only.
struct ViewerSide {
  std::size_t voice_sent = 0;
  std::size_t mic_received = 0;
  std::vector<std::uint32_t> mic_epochs;
  bool sending = true;
};

struct VoiceRun {
  std::string failure;
  std::size_t blocks_in_second = 0;  // blocks the host took in one second of the call
  std::size_t sounding_blocks = 0;
  std::size_t short_blocks = 0;  // blocks that were not 480 samples
  kova_rt::Duration widest_gap{};
  std::size_t audio_starts = 0;
  std::uint32_t start_epoch = 0;
  std::uint32_t start_channels = 0;
  std::size_t mic_received = 0;
  bool mic_epoch_matches = false;
  std::size_t blocks_after_failure = 0;
  std::int32_t state_after_failure = 0;
  bool audio_stop_64 = false;
  std::size_t empty_blocks = 0;
  std::int32_t state_at_end = 0;
};

TEST(VoiceOverQuic, CallCarriesBothWaysAndEnds) {
  QuicPair pair;
  const auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  ASSERT_TRUE(ends.host) << "no connection";
  auto& clock = pair.rt->clock();
  auto [tx, rx] = make_outbound_queue();
  auto session = std::make_shared<Session>(std::move(tx), pair.strand, clock);
  session->ports.link = viewer_link_over(ends.host);
  session->media.flow = std::make_shared<kova_flow::FlowSender>(pair.on_strand(ends.host, [](const auto& l) { return l->max_datagram_size(); }), clock.now());
  auto host = std::make_shared<kova_test::FakeDesktop>();
  host->clock = &clock;
  session->media.desktop = kova_test::session_desktop(host);
  session->peer.granted = Permissions{.view = true, .microphone = true};
  session->media.permissions = session->peer.granted;
  session->media.features[kFeatureVoice] = 1;
  auto [ctx, crx] = make_control_queue();
  session->sources.control.emplace(std::move(crx));
  auto [htx, hrx] = kova_rt::mpsc::unbounded_channel<SessionCommand>();
  session->sources.host_commands.emplace(std::move(hrx));
  auto [mtx, mrx] = kova_rt::mpsc::channel<MicChunk>(kMicQueue);
  session->sources.mic.emplace(std::move(mrx));
  session->ports.voice = std::make_shared<SessionVoice>(*session, std::move(mtx));
  auto loop = spawn_session_main_loop(*session);

  auto side = std::make_shared<ViewerSide>();
  // The viewer reads the host's datagrams: the microphone's AUDIO on stream
  // 64, and the flow's probes, which it leaves unanswered.
  auto reader = kova_rt::spawn(
      session->strand,
      [](std::shared_ptr<kova_net::Link> link, std::shared_ptr<ViewerSide> side) -> boost::asio::awaitable<void> {
        for (;;) {
          auto d = co_await link->read_datagram();
          if (!d) co_return;
          auto p = kova_flow::parse_datagram(*d);
          if (!p) continue;
          if (auto* a = std::get_if<kova_flow::Audio>(&*p); a && a->stream == kVoiceStream) {
            ++side->mic_received;
            side->mic_epochs.push_back(a->epoch);
          }
        }
      }(ends.viewer, side),
      "viewer-reader");
  // The viewer speaks: a 20 ms Opus frame every 20 ms while `sending`.
  auto speaker = kova_rt::spawn(
      session->strand,
      [](std::shared_ptr<kova_net::Link> link, std::shared_ptr<ViewerSide> side,
         kova_rt::Clock& clock) -> boost::asio::awaitable<void> {
        auto sender = kova_audio::opus_encoder_new(
            {.sample_rate = 48'000, .bitrate = 32'000, .channels = 1, .stream = 64, .frame_ms = 20, .voice = true});
        if (!sender) co_return;
        sender->set_epoch(7);
        std::vector<float> pcm(960);
        std::size_t n = 0;
        auto next = clock.now();
        for (std::uint64_t capture_us = 0;; capture_us += 20'000) {
          for (auto& x : pcm) x = 0.4f * static_cast<float>(std::sin(0.06 * static_cast<double>(n++)));
          if (side->sending) {
            for (const auto& p : sender->send_audio_packet(pcm, capture_us)) {
              if (auto d = kova_flow::write_audio_datagram(audio_record(p), link->max_datagram_size())) {
                if (link->send_datagram(std::move(*d))) ++side->voice_sent;
              }
            }
          }
          next += 20ms;
          co_await kova_rt::sleep_until(clock, next);
        }
      }(ends.viewer, side, clock),
      "viewer-voice");

  auto script = [](std::shared_ptr<Session> s, std::shared_ptr<kova_test::FakeDesktop> host,
                   std::shared_ptr<ViewerSide> side, ControlQueueSender control, SessionCommandSender commands,
                   OutboundReceiver rx, kova_rt::Clock& clock) -> boost::asio::awaitable<VoiceRun> {
    VoiceRun out;
    const auto wait_for = [&](auto done) -> boost::asio::awaitable<bool> {
      const auto deadline = clock.now() + 10s;
      while (!done() && clock.now() < deadline) co_await kova_rt::sleep_for(clock, 2ms);
      co_return done();
    };
    std::vector<kova::v1::HostMessage> messages;
    const auto drain = [&] {
      while (auto m = rx.try_recv()) messages.push_back(std::move(*m));
    };
    // The viewer rings; the person at the Mac accepts.
    kova::v1::ViewerMessage ring;
    ring.mutable_voice()->set_request(true);
    (void)control.try_send(ControlItem(std::move(ring)));
    if (!co_await wait_for([&] { return s->call.state() == 2; })) {
      out.failure = "the call did not ring";
      co_return out;
    }
    (void)commands.try_send(CommandAnswerVoice{true});
    if (!co_await wait_for([&] { return s->call.state() == 4 && host->microphone.has_value(); })) {
      out.failure = "the call was not accepted";
      co_return out;
    }
    // The Mac's microphone speaks too: 20 ms chunks for a second.
    const auto t0 = clock.now();
    const std::size_t blocks_before = host->played_count();
    auto next = t0;
    for (int i = 0; i < 50; ++i) {
      auto samples = std::make_shared<std::vector<float>>(960);
      for (std::size_t k = 0; k < samples->size(); ++k) {
        (*samples)[k] = 0.3f * static_cast<float>(std::sin(0.04 * static_cast<double>(i * 960 + k)));
      }
      // A named chunk: g++ 12 mishandles temporaries inside co_await.
      AudioBlock chunk{samples, 1, static_cast<std::uint64_t>(i) * 20'000};
      if (host->microphone) (void)co_await host->microphone->send(std::move(chunk));
      next += 20ms;
      co_await kova_rt::sleep_until(clock, next);
    }
    const auto played = host->played();
    out.blocks_in_second = played.size() - blocks_before;
    for (std::size_t i = blocks_before; i < played.size(); ++i) {
      if (played[i].samples.size() != 480) ++out.short_blocks;
      if (std::any_of(played[i].samples.begin(), played[i].samples.end(), [](float x) { return std::abs(x) > 0.01f; })) {
        ++out.sounding_blocks;
      }
      if (i > blocks_before) out.widest_gap = std::max(out.widest_gap, played[i].at - played[i - 1].at);
    }
    (void)co_await wait_for([&] { return side->mic_received >= 40; });
    drain();
    for (const auto& m : messages) {
      if (m.msg_case() == kova::v1::HostMessage::MsgCase::kAudioStart && m.audio_start().stream() == 64) {
        ++out.audio_starts;
        out.start_epoch = m.audio_start().epoch();
        out.start_channels = m.audio_start().channels();
      }
    }
    out.mic_received = side->mic_received;
    out.mic_epoch_matches = !side->mic_epochs.empty() &&
                            std::all_of(side->mic_epochs.begin(), side->mic_epochs.end(),
                                        [&](std::uint32_t e) { return e == out.start_epoch; });

    // The agent stops taking the voice: the blocks stop, the call goes on.
    host->playback_answer = [] { return HostError(HostError::Kind::Busy); };
    co_await kova_rt::sleep_for(clock, 50ms);
    const std::size_t at_failure = host->played_count();
    host->playback_answer = nullptr;
    co_await kova_rt::sleep_for(clock, 200ms);
    out.blocks_after_failure = host->played_count() - at_failure;
    out.state_after_failure = s->call.state();

    // The viewer hangs up.
    side->sending = false;
    messages.clear();
    kova::v1::ViewerMessage bye;
    bye.mutable_voice()->set_hang_up(true);
    (void)control.try_send(ControlItem(std::move(bye)));
    (void)co_await wait_for([&] { return s->call.state() == 1; });
    co_await kova_rt::sleep_for(clock, 20ms);
    drain();
    for (const auto& m : messages) {
      if (m.msg_case() == kova::v1::HostMessage::MsgCase::kAudioStop) out.audio_stop_64 |= m.audio_stop().stream() == 64;
    }
    const auto all = host->played();
    out.empty_blocks = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& b) { return b.samples.empty(); }));
    out.state_at_end = s->call.state();
    co_return out;
  };

  kova_rt::log::init(*kova_rt::log::Filter::parse("warn"));
  ::testing::internal::CaptureStderr();
  const VoiceRun o = pair.rt->block_on(pair.strand, 
      [](kova_rt::JoinHandle<VoiceRun> h) -> boost::asio::awaitable<VoiceRun> {
        auto r = co_await h.join();
        co_return r.value_or(VoiceRun{"the script failed"});
      }(kova_rt::spawn(session->strand,
                       script(session, host, side, std::move(ctx), std::move(htx), std::move(rx), clock), "script")));
  const std::string log = ::testing::internal::GetCapturedStderr();
  kova_rt::log::init_from_env();

  pair.rt->block_on(pair.strand, [](kova_rt::JoinHandle<void> loop, kova_rt::JoinHandle<void> reader,
                       kova_rt::JoinHandle<void> speaker, std::shared_ptr<Session> s) -> boost::asio::awaitable<void> {
    loop.abort();
    reader.abort();
    speaker.abort();
    (void)co_await loop.join();
    (void)co_await reader.join();
    (void)co_await speaker.join();
    co_await s->feature_tasks.shutdown();
  }(std::move(loop), std::move(reader), std::move(speaker), session));

  RecordProperty("blocks_in_second", static_cast<int>(o.blocks_in_second));
  RecordProperty("sounding_blocks", static_cast<int>(o.sounding_blocks));
  RecordProperty("mic_received", static_cast<int>(o.mic_received));
  ASSERT_EQ(o.failure, "");
  // A block every 10 ms: about 100 in the second (a loaded machine may lose
  // a few to timer lateness; missed ticks come back to back).
  EXPECT_GE(o.blocks_in_second, 85u);
  EXPECT_LE(o.blocks_in_second, 120u);
  EXPECT_EQ(o.short_blocks, 0u);
  EXPECT_GT(o.sounding_blocks, 50u);  // the viewer's voice, once the buffer plays
  EXPECT_EQ(o.audio_starts, 1u);
  EXPECT_EQ(o.start_channels, 1u);
  EXPECT_GE(o.mic_received, 40u);  // 50 frames of 20 ms sent
  EXPECT_TRUE(o.mic_epoch_matches);
  EXPECT_EQ(o.blocks_after_failure, 0u);
  EXPECT_EQ(o.state_after_failure, 4);
  EXPECT_TRUE(o.audio_stop_64);
  EXPECT_EQ(o.empty_blocks, 1u);
  EXPECT_EQ(o.state_at_end, 1);
  std::size_t warnings = 0;
  for (std::size_t at = log.find("voice playback stopped: busy"); at != std::string::npos;
       at = log.find("voice playback stopped", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
}

}  // namespace voice_quic_test
}  // namespace kova_session
