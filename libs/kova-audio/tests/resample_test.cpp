#include "kova_audio/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using kova_audio::resample::LinearResampler;

TEST(LinearResampler, RatioOfOneCopiesAndKeepsItsState) {
  LinearResampler r(1.0 + 5e-10);
  std::vector<float> out{9.0f};
  r.process(std::vector<float>{0.25f, -0.5f, 1.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 0.25f, -0.5f, 1.0f}));
  EXPECT_EQ(r.position(), 0.0);
  EXPECT_EQ(r.last_sample(), 0.0f);
}

TEST(LinearResampler, InterpolatesFromThePreviousBlocksLastSample) {
  // Ratio 0.5: two outputs per input, the first one between the last sample
  // of the previous block (0 at the start) and the first input.
  LinearResampler r(0.5);
  std::vector<float> out;
  r.process(std::vector<float>{1.0f, 3.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(r.position(), 0.0);
  EXPECT_EQ(r.last_sample(), 3.0f);
  out.clear();
  r.process(std::vector<float>{5.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{3.0f, 4.0f}));
}

TEST(LinearResampler, DownsamplingCarriesThePositionOver) {
  // Ratio 1.5 over blocks of 2: outputs at 0, 1.5 | (3 - 2) = 1 ...
  LinearResampler r(1.5);
  std::vector<float> out;
  r.process(std::vector<float>{10.0f, 20.0f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 15.0f}));
  EXPECT_DOUBLE_EQ(r.position(), 1.0);
  out.clear();
  r.process(std::vector<float>{30.0f, 40.0f}, out);
  // Position 1 (input 30..40 at 0), then 2.5 ≥ 2 ends the block.
  EXPECT_EQ(out, (std::vector<float>{30.0f}));
  EXPECT_DOUBLE_EQ(r.position(), 0.5);
  out.clear();
  r.process(std::vector<float>{}, out);  // an empty block changes nothing
  EXPECT_TRUE(out.empty());
  EXPECT_DOUBLE_EQ(r.position(), 0.5);
  EXPECT_EQ(r.last_sample(), 40.0f);
}

TEST(LinearResampler, ToneStaysContinuousAcrossUnevenBlocks) {
  // 440 Hz at 44.1 kHz to 48 kHz, fed in blocks of odd sizes: the output is
  // the same as for one block, and it is the tone at 48 kHz.
  constexpr double kIn = 44100, kOut = 48000, kHz = 440;
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(std::sin(2 * std::numbers::pi * kHz * static_cast<double>(i + 1) / kIn));
  LinearResampler whole(kIn / kOut), pieces(kIn / kOut);
  std::vector<float> a, b;
  whole.process(tone, a);
  const std::size_t sizes[] = {1, 441, 7, 1000, 13, 512};
  std::size_t at = 0, k = 0;
  while (at < tone.size()) {
    const std::size_t n = std::min(sizes[k++ % std::size(sizes)], tone.size() - at);
    pieces.process(tone.data() + at, n, b);
    at += n;
  }
  // The position's rounding differs between the two ways, so the very last
  // output may fall on either side of the end.
  EXPECT_NEAR(static_cast<double>(a.size()), static_cast<double>(b.size()), 1);
  EXPECT_NEAR(static_cast<double>(a.size()), kOut, 1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << i;
  // Output j sits at input position j × ratio, i.e. time (j × ratio) / 44100,
  // which is j / 48000; input i was the tone at time (i + 1) / 44100.
  for (std::size_t j = 200; j < a.size(); j += 97) {
    const double t = (static_cast<double>(j) * (kIn / kOut)) / kIn;
    EXPECT_NEAR(a[j], std::sin(2 * std::numbers::pi * kHz * t), 2e-3) << j;
  }
}

}  // namespace
