/*
 * Checks how the audio sender cuts interleaved samples into packets and adapts to loss and bitrate
 * reports. Samples go in through send_audio_packet in pieces of any size, and the tests compare
 * the counters, positions, times and redundant blocks that come out. Sender state carries over
 * between calls, so the order of steps within a test matters.
 */
#include "kova_audio/audio_sender.hpp"

#include <gtest/gtest.h>

#include "audio_test_support.hpp"

namespace kova_audio {
namespace {

AudioSenderConfig system_audio() { return {48000, 96000, 2, 0, 10, false}; }
AudioSenderConfig voice() { return {48000, 32000, 1, 64, 20, true}; }

TEST(AudioSender, RefusesUnsupportedFormats) {
  // Each entry spoils one field of the valid stereo setup: the sample rate, then 0 and 3 channels,
  // then a 5 ms frame.
  const AudioSenderConfig bad[] = {
      {44100, 96000, 2, 0, 10, false}, {48000, 96000, 0, 0, 10, false},
      {48000, 96000, 3, 0, 10, false}, {48000, 96000, 2, 0, 5, false}};
  for (const auto& c : bad) {
    const auto s = opus_encoder_new(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(error_text(s.error()), "unsupported format");
  }
  EXPECT_EQ(opus_encoder_new(voice())->pre_skip(), 312u);
  EXPECT_EQ(opus_encoder_new(system_audio())->pre_skip(), 120u);
}

TEST(AudioSender, FramesPendingSamplesAndAdvancesTiming) {
  auto s = opus_encoder_new(system_audio()).value();
  const auto tone = test::sine(440, 2000, 2);
  // Span lengths count floats, not frames: a 10 ms stereo frame is 480 * 2 = 960. These 95 give no
  // packet, and the next 865 complete it.
  EXPECT_TRUE(s.send_audio_packet(std::span(tone).first(95), 1'000'000).empty());
  auto p = s.send_audio_packet(std::span(tone).subspan(95, 865), 2'000'000);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].capture_us, 1'000'000u);  // the first pending sample's time
  EXPECT_EQ(p[0].sample_pos, 0u);
  EXPECT_EQ(p[0].flags, 0);
  EXPECT_EQ(p[0].duration_ms, 10);
  EXPECT_TRUE(p[0].red.empty());
  p = s.send_audio_packet(std::span(tone).subspan(960, 1000), 5'000'000);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].counter, 1u);
  EXPECT_EQ(p[0].sample_pos, 480u);
  EXPECT_EQ(p[0].capture_us, 5'000'000u);  // nothing was pending
  p = s.send_audio_packet(std::span(tone).subspan(1960, 920), 9'000'000);
  ASSERT_EQ(p.size(), 1u);
  // The 40 left over began 960 floats, or 480 frames, into the previous call, so their time is
  // 5,000,000 us plus 10 ms.
  EXPECT_EQ(p[0].capture_us, 5'010'000u);  // 40 samples were pending
  ASSERT_EQ(p[0].red.size(), 1u);  // level 1 from the start
  EXPECT_EQ(p[0].red[0].counter, 1u);
}

TEST(AudioSender, SuppressesSilenceAfterHangover) {
  auto s = opus_encoder_new(system_audio()).value();
  const std::vector<float> quiet(960, 0.00005f);
  std::vector<std::pair<int, AudioPacket>> out;
  for (int frame = 1; frame <= 41; ++frame) {
    for (auto& p : s.send_audio_packet(quiet, 0)) out.emplace_back(frame, std::move(p));
  }
  // Twenty quiet frames are still sent as audio. Frame 21 becomes a silence packet standing for
  // 200 ms, which covers frames 21 to 40, so the next one comes at frame 41: 20 + 2 packets.
  ASSERT_EQ(out.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i].second.flags, 0) << i;
  EXPECT_EQ(out[20].first, 21);
  EXPECT_EQ(out[20].second.flags, kova_flow::datagram_flags::kAudioSilence);
  EXPECT_EQ(out[20].second.duration_ms, 200);
  EXPECT_EQ(payload_size(out[20].second.payload), 0u);
  EXPECT_TRUE(out[20].second.red.empty());
  EXPECT_EQ(out[21].first, 41);
  EXPECT_EQ(out[21].second.sample_pos - out[20].second.sample_pos, 9600u);
  EXPECT_EQ(out[21].second.counter, out[20].second.counter + 1);

  const auto tone = test::sine(440, 480, 2);
  auto loud = s.send_audio_packet(tone, 0);
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_EQ(loud[0].flags, 0);
  EXPECT_TRUE(loud[0].red.empty());  // history emptied by the silence
  // Frames that produced no packet still advance the position, so the receiver's timeline keeps
  // its true length: 41 * 480 = 19,680.
  EXPECT_EQ(loud[0].sample_pos, 41u * 480u);
}

TEST(AudioSender, RedLevelTwoAndDepthFromBursts) {
  auto s = opus_encoder_new(system_audio()).value();
  s.update_loss_peak(300'000, 0.10f);
  EXPECT_EQ(s.red_level(), 2u);
  const auto tone = test::sine(440, 480 * 12, 2);
  auto p = s.send_audio_packet(std::span(tone).first(960 * 11), 0);
  ASSERT_EQ(p.size(), 11u);
  ASSERT_EQ(p[10].red.size(), 2u);
  EXPECT_EQ(p[10].red[0].counter, 9u);
  EXPECT_EQ(p[10].red[1].counter, 8u);

  struct Burst {
    int ms;
    unsigned depth;
  };
  // The depth falls again after 95 ms, so a sender that only kept the largest burst seen would
  // fail at 50 ms. The burst of 0 ms gives the same depth as 35 ms.
  for (const auto& b : {Burst{35, 4}, Burst{95, 8}, Burst{50, 6}, Burst{0, 4}}) {
    s.set_red_depth(std::chrono::milliseconds(b.ms));
    EXPECT_EQ(s.red_depth(), b.depth) << b.ms;
  }
  s.set_red_depth(std::chrono::milliseconds(50));
  p = s.send_audio_packet(std::span(tone).subspan(960 * 11, 960), 0);
  ASSERT_EQ(p[0].red.size(), 2u);
  // This packet has counter 11, so at depth 6 its second block is frame 5. The first 11 frames had
  // to be sent before this to have it in the history.
  EXPECT_EQ(p[0].red[1].counter, p[0].counter - 6);
}

TEST(AudioSender, LowRateModeForSystemAudioOnly) {
  auto s = opus_encoder_new(system_audio()).value();
  // The switch needs 500 low reports in a row here: 499 change nothing and the next one does. A
  // single report of 200,000 further down undoes it at once.
  for (int i = 0; i < 499; ++i) s.update_loss_peak(140'000, 0);
  EXPECT_EQ(s.current_frame_ms(), 10);
  s.update_loss_peak(140'000, 0);
  EXPECT_EQ(s.current_frame_ms(), 20);
  EXPECT_EQ(s.current_bitrate(), 32'000u);
  const auto tone = test::sine(440, 960, 2);
  auto p = s.send_audio_packet(tone, 0);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].duration_ms, 20);
  s.update_loss_peak(200'000, 0);
  EXPECT_EQ(s.current_frame_ms(), 10);
  EXPECT_EQ(s.current_bitrate(), 96'000u);

  auto v = opus_encoder_new(voice()).value();
  EXPECT_EQ(v.red_level(), 1u);
  v.update_loss_peak(0, 0);
  EXPECT_EQ(v.red_level(), 1u);  // lowering waits for 250 calm updates
  // Twice as many low reports as moved system audio to the low rate leave voice as it was; only
  // its redundancy level falls, as there is no loss.
  for (int i = 0; i < 1000; ++i) v.update_loss_peak(1000, 0);
  EXPECT_EQ(v.current_frame_ms(), 20);
  EXPECT_EQ(v.current_bitrate(), 32'000u);
  EXPECT_EQ(v.red_level(), 0u);
  v.update_loss_peak(0, 0.03f);
  EXPECT_EQ(v.red_level(), 1u);
  EXPECT_EQ(v.packet_loss_perc(), 3);
  int updates = 0;
  // The cap on updates ends the loop if the level never drops, and the upper bound below then
  // fails.
  while (v.red_level() == 1 && updates < 2000) {
    v.update_loss_peak(0, 0);
    ++updates;
  }
  // The peak decays below 2 % after some updates, then 250 more are needed.
  EXPECT_GT(updates, 250);
  EXPECT_LT(updates, 250 + 250);
}

}  // namespace
}  // namespace kova_audio
