// System audio buffers as the capture stream turns them into samples: only
// 32-bit float, channels 1..8, buffer lists of 1..8 buffers, non-interleaved
// buffers cut to the shortest, time stamps from the presentation time or the
// clock.
#include <gtest/gtest.h>

#include <cstring>

#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/capture/output.hpp"

namespace kova_host_macos::capture::output {
namespace {

// The samples' raw bytes in the machine's own order, 4 for each float, which is the form the
// stream's buffers have.
std::vector<std::uint8_t> floats(std::initializer_list<float> v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(float));
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

// Builds the input of one case. `list` tells a missing buffer list (nullopt) from an empty one,
// and has_format keeps its default, so a case without a format must clear it afterwards.
AudioSampleBuffer buffer(std::uint32_t flags, std::uint32_t bits, std::uint32_t channels,
                         std::optional<std::vector<std::vector<std::uint8_t>>> list) {
  AudioSampleBuffer b;
  b.format_flags = flags;
  b.bits_per_channel = bits;
  b.channels_per_frame = channels;
  b.buffers = std::move(list);
  return b;
}

constexpr std::uint32_t kFloat = AudioSampleBuffer::kFormatIsFloat;
constexpr std::uint32_t kPlanar = AudioSampleBuffer::kFormatIsFloat | AudioSampleBuffer::kFormatIsNonInterleaved;

// A skipped buffer gives no channel count and an empty output; a usable one gives interleaved
// samples. These are separate results: planar stereo with one empty buffer still answers 2
// channels, with no samples.
TEST(AudioSamples, EdgeCases) {
  using List = std::vector<std::vector<std::uint8_t>>;
  struct Case {
    const char* name;
    AudioSampleBuffer in;
    std::optional<std::uint16_t> channels;
    std::vector<float> out;
  };
  AudioSampleBuffer no_format = buffer(kFloat, 32, 2, List{floats({1, 2})});
  no_format.has_format = false;
  const std::vector<std::uint8_t> ragged = {0, 0, 128, 63, 1, 2};  // one float and two stray bytes
  // Planar buffers {1, 2, 3} and {-1, -2} are cut to two samples each and woven into 1, -1, 2, -2.
  // Eight and nine buffers stand on the two sides of the limit.
  const Case cases[] = {
      {"interleaved stereo as it is", buffer(kFloat, 32, 2, List{floats({1, 2, 3, 4})}), 2, {1, 2, 3, 4}},
      {"planar stereo, shorter buffer wins", buffer(kPlanar, 32, 2, List{floats({1, 2, 3}), floats({-1, -2})}), 2,
       {1, -1, 2, -2}},
      {"planar with an empty buffer", buffer(kPlanar, 32, 2, List{floats({1, 2}), {}}), 2, {}},
      {"planar with fewer buffers than channels reads the first", buffer(kPlanar, 32, 3, List{floats({1, 2})}), 3,
       {1, 2}},
      {"0 channels as mono", buffer(kFloat, 32, 0, List{floats({0.5f})}), 1, {0.5f}},
      {"12 channels as 8", buffer(kFloat, 32, 12, List{floats({1, 2, 3, 4, 5, 6, 7, 8})}), 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"16-bit integers skipped", buffer(0, 16, 2, List{floats({1})}), std::nullopt, {}},
      {"64-bit floats skipped", buffer(kFloat, 64, 2, List{floats({1, 2})}), std::nullopt, {}},
      {"32-bit integers skipped", buffer(0, 32, 2, List{floats({1, 2})}), std::nullopt, {}},
      {"no format description", no_format, std::nullopt, {}},
      {"no buffer list", buffer(kFloat, 32, 2, std::nullopt), std::nullopt, {}},
      {"empty buffer list", buffer(kFloat, 32, 2, List{}), std::nullopt, {}},
      {"nine buffers", buffer(kPlanar, 32, 8, List(9, floats({1}))), std::nullopt, {}},
      {"eight buffers", buffer(kPlanar, 32, 8, List(8, floats({1}))), 8, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"stray bytes never read", buffer(kFloat, 32, 1, List{ragged}), 1, {1.0f}},
  };
  // Starts filled and is reused by all cases, so a call that leaves old samples behind fails, even
  // when it skips its input.
  std::vector<float> out = {9, 9, 9};
  for (const Case& c : cases) {
    EXPECT_EQ(audio_samples(c.in, out), c.channels) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// A sink that keeps what it hears. The list is shared because StreamOutput takes ownership of the
// sink, and the test still has to read the calls afterwards.
struct HeardAudio final : StreamSink {
  struct Call {
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint64_t at_us;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  void on_frame(const CapturedFrame&) override {}
  void on_audio(const float* s, std::size_t n, std::uint16_t ch, std::uint64_t at) override {
    calls->push_back({std::vector<float>(s, s + n), ch, at});
  }
  // Hands the error back; no stop is sent in this test.
  std::expected<void, MacError> on_stopped(const MacError& e) override { return std::unexpected(e); }
};

// One output gets the same sample with different time stamps, then a format it must skip, and at
// last a good sample after disable(). Three calls must arrive in all.
TEST(AudioSamples, StreamOutputStampsAndSkips) {
  auto sink = std::make_unique<HeardAudio>();
  auto calls = sink->calls;
  StreamOutput out(std::move(sink), std::make_shared<FrameCounters>(), 1, true);
  Sample s;
  s.type = static_cast<int>(OutputType::Audio);
  s.audio = buffer(kFloat, 32, 2, std::vector<std::vector<std::uint8_t>>{floats({0.25f, -0.25f})});
  // 96000 / 48000 is 2 seconds, so the first call is stamped 2,000,000 µs.
  s.pts_value = 96000;
  s.pts_timescale = 48000;
  out.on_sample(s);
  s.pts_timescale = 0;  // no usable time: the clock's reading
  out.on_sample(s);
  s.pts_timescale = 48000;
  // A negative time is as unusable as a timescale of 0, so this stamp is the clock's too.
  s.pts_value = -1;
  out.on_sample(s);
  s.audio.bits_per_channel = 16;  // skipped without a word
  out.on_sample(s);
  // Must stop the test on failure, since the lines below index the list.
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].at_us, 2'000'000u);
  EXPECT_EQ((*calls)[0].channels, 2);
  EXPECT_EQ((*calls)[0].samples, (std::vector<float>{0.25f, -0.25f}));
  EXPECT_GT((*calls)[1].at_us, 0u);
  EXPECT_NE((*calls)[1].at_us, 2'000'000u);
  // Both are clock readings and may fall in the same microsecond, so equal is allowed.
  EXPECT_GE((*calls)[2].at_us, (*calls)[1].at_us);
  out.disable();
  // The format is usable again, so only disable() can be what keeps this sample from the sink.
  s.audio.bits_per_channel = 32;
  out.on_sample(s);
  EXPECT_EQ(calls->size(), 3u);
}

}  // namespace
}  // namespace kova_host_macos::capture::output
