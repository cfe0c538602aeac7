#include "kova_audio/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include "audio_test_support.hpp"
#include "kova_audio/audio_sender.hpp"
#include "kova_audio/opus_codec.hpp"
#include "link_sim.hpp"

namespace kova_audio {
namespace {

using test::link_at;

// Encoded 20 ms voice frames of a 440 Hz tone, frame f at sample 960 f.
class JitterBufferTest : public testing::Test {
 protected:
  void SetUp() override {
    auto sender = opus_encoder_new({48000, 32000, 1, 64, 20, true}).value();
    for (std::size_t f = 0; f < 40; ++f) {
      for (auto& p : sender.send_audio_packet(test::sine(440, 960, 1, 0.5, f * 960), 0)) {
        payloads_.push_back(p.payload);
      }
    }
  }

  kova_flow::Audio frame(std::uint32_t f, std::uint32_t epoch = 1, std::uint32_t pos_offset = 0) {
    kova_flow::Audio a;
    a.flags = kova_flow::datagram_flags::kAudioVoice;
    a.stream = 64;
    a.duration_ms = 20;
    a.counter = f;
    a.sample_pos = f * 960 + pos_offset;
    a.epoch = epoch;
    a.payload = *payloads_.at(f % payloads_.size());
    return a;
  }

  kova_flow::Audio silence(std::uint32_t pos, std::uint32_t epoch = 1) {
    kova_flow::Audio a;
    a.flags = kova_flow::datagram_flags::kAudioSilence;
    a.stream = 64;
    a.duration_ms = 200;
    a.sample_pos = pos;
    a.epoch = epoch;
    return a;
  }

  // Ticks n times from tick t, collecting the output.
  std::vector<float> ticks(JitterBuffer& jb, int& t, int n) {
    std::vector<float> out;
    std::vector<float> block(480);
    for (int i = 0; i < n; ++i, ++t) {
      jb.tick(link_at(t * 0.010), block);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }

  std::vector<SharedBytes> payloads_;
};

TEST_F(JitterBufferTest, OutputsIdleSilenceBeforeAnyArrival) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  int t = 0;
  const auto out = ticks(jb, t, 5);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(jb.stats().frames_played, 0u);
  EXPECT_FALSE(jb.next_index());
}

TEST_F(JitterBufferTest, EpochsOrderTheStream) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  for (std::uint32_t f = 0; f < 3; ++f) jb.push_datagram(frame(f, 5), link_at(0));
  jb.push_datagram(frame(3, 4), link_at(0));  // older epoch: ignored
  EXPECT_EQ(jb.stored_packets(), 3u);
  EXPECT_EQ(jb.epoch(), 5u);

  int t = 0;
  ticks(jb, t, 3);
  jb.push_datagram(frame(0, 5), link_at(0.03));  // late now: counted
  const auto late = jb.stats().late_packets;
  EXPECT_EQ(late, 1u);

  jb.push_datagram(frame(100, 6), link_at(0.04));  // newer epoch: a fresh buffer
  EXPECT_EQ(jb.epoch(), 6u);
  EXPECT_EQ(jb.stored_packets(), 1u);
  EXPECT_FALSE(jb.next_index());
  EXPECT_EQ(jb.stats().late_packets, late);  // statistics survive
  jb.push_datagram(frame(101, 0xFFFFFFFF), link_at(0.05));  // serially older than 6
  EXPECT_EQ(jb.stored_packets(), 1u);
}

TEST_F(JitterBufferTest, StoringRules) {
  // primary after its RED copy replaces it; RED after the primary is dropped
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  JitterPacket red{payloads_[0], 960, 0, true};
  JitterPacket primary{payloads_[0], 960, 0, false};
  EXPECT_TRUE(jb.insert(0, red));
  EXPECT_TRUE(jb.insert(0, primary));
  EXPECT_FALSE(jb.insert(0, red));
  EXPECT_FALSE(jb.insert(0, primary));
  EXPECT_EQ(jb.stats().restored_from_red, 1u);

  // at most 512 entries
  for (std::int64_t i = 1; i < 600; ++i) jb.insert(i * 960, primary);
  EXPECT_EQ(jb.stored_packets(), 512u);
}

TEST_F(JitterBufferTest, FarAheadPacketRestartsOnlyAnEmptyBuffer) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  jb.push_datagram(frame(0), link_at(0));
  jb.push_datagram(frame(1), link_at(0));
  int t = 0;
  ticks(jb, t, 1);
  ASSERT_TRUE(jb.next_index());
  ASSERT_EQ(jb.stored_packets(), 1u);
  // 2 s = 100 frames ahead and more: dropped while anything is stored
  jb.push_datagram(frame(200), link_at(0.01));
  EXPECT_EQ(jb.stored_packets(), 1u);
  EXPECT_TRUE(jb.next_index());
  ticks(jb, t, 4);  // frame 1 played out
  ASSERT_EQ(jb.stored_packets(), 0u);
  const std::int64_t n = *jb.next_index();
  JitterPacket red{payloads_[0], 960, 0, true};
  EXPECT_FALSE(jb.insert(n + 96'001, red));
  jb.push_datagram(frame(300), link_at(0.05));
  EXPECT_EQ(jb.stored_packets(), 1u);
  EXPECT_FALSE(jb.next_index());
  EXPECT_EQ(jb.stats().skipped_by_jumps, static_cast<std::uint64_t>(300 * 960 - n));
}

TEST_F(JitterBufferTest, GapsAreConcealedOrSkipped) {
  struct Case {
    std::vector<std::uint32_t> offsets;  // sample positions of the frames sent
    std::uint64_t gap;
  };
  const Case cases[] = {
      {{0, 960, 2880, 3840}, 960},  // one 20 ms frame lost
      {{0, 1000, 1960, 2920}, 0},   // a 40-sample hole is skipped
  };
  for (const auto& c : cases) {
    JitterBuffer jb(PlayoutMode::LowLatency, 1);
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      auto a = frame(static_cast<std::uint32_t>(i));
      a.sample_pos = c.offsets[i];
      jb.push_datagram(a, link_at(0));
    }
    int t = 0;
    ticks(jb, t, 8);
    EXPECT_EQ(jb.stats().concealed_gap, c.gap);
    EXPECT_EQ(jb.stats().concealed_decode, 0u);
  }
}

TEST_F(JitterBufferTest, UndecodablePacketIsConcealed) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  const std::vector<std::uint8_t> broken = {0x03, 0x00};  // a frame count of 0
  auto a = frame(0);
  jb.push_datagram(a, link_at(0));
  a = frame(1);
  a.payload = broken;
  jb.push_datagram(a, link_at(0));
  jb.push_datagram(frame(2), link_at(0));
  int t = 0;
  ticks(jb, t, 5);
  EXPECT_EQ(jb.stats().concealed_decode, 960u);
  EXPECT_EQ(jb.stats().concealed_gap, 0u);
}

TEST_F(JitterBufferTest, SilencePlaysAsZerosWithoutConcealment) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  jb.push_datagram(frame(0), link_at(0));
  jb.push_datagram(silence(960), link_at(0));
  int t = 0;
  ticks(jb, t, 30);  // well past the 200 ms of silence, nothing after it
  EXPECT_EQ(jb.stats().concealed, 0u);
  // the silent interval's frames carry real indices: they count as played
  EXPECT_EQ(jb.stats().frames_played, 960u + 9600u);
}

TEST_F(JitterBufferTest, LongLossConcealsFadesToZeroAndFadesBackIn) {
  JitterBuffer jb(PlayoutMode::LowLatency, 1);
  for (std::uint32_t f = 0; f < 5; ++f) jb.push_datagram(frame(f), link_at(0));
  int t = 0;
  // The concealed frames in the order they entered the FIFO, tick by tick:
  // those pushed so far are those played plus those after the cursor, and the
  // new ones are the last in the FIFO (which drops played frames now and then).
  std::vector<float> concealed;
  std::vector<float> out;
  for (int i = 0; i < 25; ++i) {
    const auto block = ticks(jb, t, 1);
    out.insert(out.end(), block.begin(), block.end());
    const auto& fifo = jb.fifo();
    std::vector<float> in_fifo;
    std::uint64_t unplayed = 0;
    for (std::size_t k = 0; k < fifo.frames(); ++k) {
      if (fifo.indices[k] != kUnderrunConcealment) continue;
      in_fifo.push_back(fifo.samples[k]);
      if (k >= fifo.cursor) ++unplayed;
    }
    const auto pushed = static_cast<std::size_t>(jb.stats().concealed_underrun + unplayed);
    const std::size_t added = pushed - concealed.size();
    ASSERT_GE(in_fifo.size(), added) << "tick " << i;
    concealed.insert(concealed.end(), in_fifo.end() - static_cast<std::ptrdiff_t>(added), in_fifo.end());
  }
  ASSERT_GE(concealed.size(), 2400u + 120u);

  // The codec's own concealment for the same packets, 120 frames a call as the
  // buffer asks for it: the buffer's frame r of the run is that times the gain
  // 1 until frame 1920, then 1 - (r - 1920)/480, reaching 0 at frame 2400.
  auto decoder = OpusDecoderHandle::create(1);
  ASSERT_TRUE(decoder);
  std::vector<float> pcm(960);
  for (std::uint32_t f = 0; f < 5; ++f) ASSERT_EQ(decoder->decode(*payloads_[f], pcm.data(), 960), 960);
  std::vector<float> plain;
  while (plain.size() < 2400) {
    ASSERT_EQ(decoder->decode({}, pcm.data(), 120), 120);
    plain.insert(plain.end(), pcm.begin(), pcm.begin() + 120);
  }
  const auto gain = [](double r) {
    return static_cast<float>(std::clamp(1.0 - std::max(r - 1920, 0.0) / 480, 0.0, 1.0));
  };
  for (std::size_t r : {0u, 1919u, 1920u, 1921u, 2159u, 2398u, 2399u}) {
    ASSERT_NE(plain[r], 0.0f) << r;
    EXPECT_EQ(concealed[r], plain[r] * gain(static_cast<double>(r))) << r;
  }
  for (std::size_t r = 2400; r < concealed.size(); ++r) ASSERT_EQ(concealed[r], 0.0f) << r;
  // 4800 real frames, then 40 ms of concealment with sound in it, then a
  // 10 ms fade and silence (allowing for the resampler's 32-frame delay and
  // its kernel's reach).
  double conceal_energy = 0;
  for (std::size_t i = 4800 + 200; i < 4800 + 1800; ++i) conceal_energy += out[i] * out[i];
  EXPECT_GT(conceal_energy, 1.0);
  for (std::size_t i = 4800 + 2400 + 80; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;

  // the next decoded frame starts faded in once it is due
  jb.push_datagram(frame(15), link_at(t * 0.010));
  ticks(jb, t, 3);
  const auto& fifo = jb.fifo();
  const auto at = std::find(fifo.indices.begin(), fifo.indices.end(), 15 * 960);
  ASSERT_NE(at, fifo.indices.end());
  const auto i = static_cast<std::size_t>(at - fifo.indices.begin());
  EXPECT_LT(std::abs(fifo.samples[i]), 0.001);
  double later = 0;
  for (std::size_t k = i + 120; k < i + 600; ++k) later = std::max(later, double(std::abs(fifo.samples[k])));
  EXPECT_GT(later, 0.05);  // the codec itself eases in after a long loss
}

TEST_F(JitterBufferTest, WsolaStretchesByOnePeriodWithoutClicks) {
  for (bool compress : {false, true}) {
    JitterBuffer jb(PlayoutMode::LowLatency, 1);
    auto sender = opus_encoder_new({48000, 64000, 1, 64, 20, true}).value();
    std::uint32_t f = 0;
    for (; f < 20; ++f) {
      for (auto& p : sender.send_audio_packet(test::sine(240, 960, 1, 0.5, f * 960), 0)) {  // period 200
        kova_flow::Audio a = frame(f);
        a.payload = *p.payload;
        jb.push_datagram(a, link_at(0));
      }
    }
    int t = 0;
    ticks(jb, t, 3);
    const auto before = jb.fifo().frames();
    const std::size_t k = jb.wsola(compress);
    EXPECT_EQ(k, 200u) << compress;
    const auto& fifo = jb.fifo();
    EXPECT_EQ(jb.stats().frames_stretched, k);
    EXPECT_GE(fifo.frames() + (compress ? k : 0), before);
    std::span<const float> tail(fifo.samples.data() + fifo.cursor, fifo.samples.size() - fifo.cursor);
    EXPECT_LT(test::max_step(tail), 0.03) << compress;  // a 240 Hz tone of 0.5 moves 0.016 a sample
  }
}

}  // namespace
}  // namespace kova_audio
