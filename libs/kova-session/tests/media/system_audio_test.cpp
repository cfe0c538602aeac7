// System audio through the session's media flow: each chunk's network
// update comes from the flow's rate snapshot before it is encoded, and the
// packets leave through the flow, paced, counted and stamped from the
// session's one datagram counter with everything else.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/session.kova.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_session/media/audio_records.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace system_audio_test {

using namespace std::chrono_literals;

struct AudioLoop {
  kova_rt::TestRuntime rt;
  std::optional<OutboundReceiver> out;
  std::shared_ptr<kova_test::FakeSessionLink> link = std::make_shared<kova_test::FakeSessionLink>();
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::optional<ControlQueueSender> control_tx;
  std::unique_ptr<Session> s;
  kova_rt::JoinHandle<void> loop;
  std::uint64_t capture_us = 0;

  // `make_flow` gets the session clock's start.
  explicit AudioLoop(std::function<std::shared_ptr<kova_flow::MediaFlow>(kova_rt::Instant)> make_flow) {
    auto [tx, rx] = make_outbound_queue();
    out.emplace(std::move(rx));
    s = std::make_unique<Session>(std::move(tx), rt.executor(), rt.clock());
    s->ports.link = link;
    s->media.flow = make_flow(rt.clock().now());
    s->media.desktop = kova_test::session_desktop(host);
    s->peer.granted = testing::all_permissions();
    s->media.permissions = testing::all_permissions();
    s->media.features[kFeatureAudioOut] = 1;
    auto [ctx, crx] = make_control_queue();
    control_tx.emplace(std::move(ctx));
    s->sources.control.emplace(std::move(crx));
    host->audio_capture = true;
    loop = spawn_session_main_loop(*s);
    rt.run_until_idle();
    kova::v1::ViewerMessage m;
    m.mutable_settings()->set_audio(true);
    (void)control_tx->try_send(ControlItem(std::move(m)));
    rt.run_until_idle();
  }
  ~AudioLoop() {
    loop.abort();
    rt.run_until_idle();
    rt.block_on(s->feature_tasks.shutdown());
  }
  // 10 ms of stereo sound.
  void publish() {
    auto samples = std::make_shared<std::vector<float>>(960);
    for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = 0.4f * static_cast<float>(std::sin(0.03 * i));
    host->publish_audio(samples, 2, capture_us);
    capture_us += 10'000;
    rt.run_until_idle();
  }
  std::vector<kova_flow::Audio> audio_sent() const {
    std::vector<kova_flow::Audio> v;
    for (const auto& d : link->sent) {
      auto p = kova_flow::parse_datagram(d);
      if (p) {
        if (auto* a = std::get_if<kova_flow::Audio>(&*p)) v.push_back(*a);
      }
    }
    return v;
  }
};

std::uint16_t sequence_of(const std::vector<std::uint8_t>& d) {
  return static_cast<std::uint16_t>((d[2] << 8) | d[3]);
}

TEST(SystemAudioFlow, PacketsLeaveThroughTheFlowSequencedWithTheRest) {
  std::shared_ptr<kova_flow::FlowSender> flow;
  AudioLoop f([&](kova_rt::Instant start) {
    flow = std::make_shared<kova_flow::FlowSender>(1'200, start);
    return flow;
  });
  ASSERT_TRUE(f.s->media.audio.sender);
  // Audio, then a ping answered with a pong, then more audio.
  for (int i = 0; i < 3; ++i) f.publish();
  f.link->push_datagram(kova_flow::build_ping(7, 123));
  f.rt.run_until_idle();
  for (int i = 0; i < 3; ++i) f.publish();
  f.rt.advance(50ms);  // the pacer lets everything out
  ASSERT_GE(f.link->sent.size(), 7u);
  std::size_t audio = 0;
  std::size_t pongs = 0;
  for (std::size_t i = 0; i < f.link->sent.size(); ++i) {
    const auto& d = f.link->sent[i];
    EXPECT_EQ(sequence_of(d), i) << "datagram " << i;  // one counter, in send order
    auto p = kova_flow::parse_datagram(d);
    ASSERT_TRUE(p);
    if (std::holds_alternative<kova_flow::Audio>(*p)) ++audio;
    if (std::holds_alternative<kova_flow::Pong>(*p)) ++pongs;
  }
  EXPECT_EQ(audio, 6u);
  EXPECT_EQ(pongs, 1u);
  // The flow counted what it sent.
  const auto snapshot = flow->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_GE(snapshot->flow_sent, 6u);
}

TEST(SystemAudioFlow, LossInTheSnapshotRaisesTheRedundancy) {
  for (const bool lossy : {false, true}) {
    SCOPED_TRACE(lossy);
    auto flow = std::make_shared<kova_test::FakeMediaFlow>();
    if (lossy) {
      kova_flow::RateSnapshot snap;
      snap.target = 2'000'000;
      snap.loss = 0.1;  // above 5 %: two RED blocks
      flow->snapshot_value = snap;
    }
    AudioLoop f([&](kova_rt::Instant) { return flow; });
    for (int i = 0; i < 3; ++i) f.publish();
    const auto audio = f.audio_sent();
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].red_count, 0u);  // nothing earlier to repeat
    EXPECT_EQ(audio[1].red_count, 1u);
    EXPECT_EQ(audio[2].red_count, lossy ? 2u : 1u);
    if (lossy) {
      EXPECT_EQ(audio[2].red[0].counter, audio[1].counter);
      EXPECT_EQ(audio[2].red[1].counter, audio[0].counter);
    }
  }
}

TEST(SystemAudioFlow, ABurstReachesFurtherBack) {
  auto flow = std::make_shared<kova_test::FakeMediaFlow>();
  kova_flow::RateSnapshot snap;
  snap.target = 2'000'000;
  snap.loss = 0.01;
  snap.longest_burst = 50ms;  // depth 6 at 10 ms frames
  flow->snapshot_value = snap;
  AudioLoop f([&](kova_rt::Instant) { return flow; });
  for (int i = 0; i < 8; ++i) f.publish();
  const auto audio = f.audio_sent();
  ASSERT_EQ(audio.size(), 8u);
  // A burst sets level 2: the previous frame and the one 6 back.
  EXPECT_EQ(audio[7].red_count, 2u);
  EXPECT_EQ(audio[7].red[0].counter, audio[6].counter);
  EXPECT_EQ(audio[7].red[1].counter, audio[1].counter);
}

TEST(SystemAudioFlow, ThinTargetMovesToTwentyMillisecondFrames) {
  auto flow = std::make_shared<kova_test::FakeMediaFlow>();
  kova_flow::RateSnapshot snap;
  snap.target = 400'000;  // 35 %: 140,000 bit/s for the audio
  flow->snapshot_value = snap;
  AudioLoop f([&](kova_rt::Instant) { return flow; });
  // 500 updates (one per 10 ms chunk) reach the five-second count.
  for (int i = 0; i < 502; ++i) f.publish();
  auto audio = f.audio_sent();
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front().duration_ms, 10u);
  EXPECT_EQ(audio.back().duration_ms, 20u);
  // A wide target again: back to 10 ms with the next chunk.
  snap.target = 1'000'000;
  flow->snapshot_value = snap;
  f.link->sent.clear();
  for (int i = 0; i < 2; ++i) f.publish();
  audio = f.audio_sent();
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.back().duration_ms, 10u);
}

TEST(SystemAudioFlow, SnapshotUpdateFollowsTheCallingOrder) {
  auto sender = kova_audio::opus_encoder_new({});
  ASSERT_TRUE(sender);
  apply_rate_snapshot(*sender, std::nullopt);  // no snapshot: nothing changes
  EXPECT_EQ(sender->red_level(), 1u);
  EXPECT_EQ(sender->red_depth(), 4u);
  kova_flow::RateSnapshot snap;
  snap.target = -5;  // never a negative budget
  snap.loss = 0.2;
  snap.longest_burst = 95ms;
  apply_rate_snapshot(*sender, snap);
  EXPECT_EQ(sender->red_level(), 2u);
  EXPECT_EQ(sender->red_depth(), 8u);  // clamped from 10
}

}  // namespace system_audio_test
}  // namespace kova_session
