/*
 * Measures the sinc resampler from outside, by tone gain, impulse position, input consumed and
 * distortion at a changed ratio. Each test asks for the required input, feeds exactly that many
 * frames and lets the output grow until it is long enough. The frames fed so far set where the
 * next block starts, so the signal runs on unbroken between calls.
 */
#include "kova_audio/sinc_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_test_support.hpp"

namespace kova_audio {
namespace {

// Runs a sine through the resampler and returns the steady-state output.
std::vector<float> run(SincResampler& r, double hz, std::size_t out_frames) {
  std::vector<float> out;
  std::size_t fed = 0;
  while (out.size() < out_frames) {
    const std::size_t need = r.required_input();
    const auto in = test::sine(hz, need, 1, 0.5, fed);
    fed += need;
    r.process(in.data(), need, out);
  }
  return out;
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

TEST(SincResampler, PassesTheVoiceBandAndStopsAboveCutoff) {
  struct Case {
    double hz;
    double min_gain, max_gain;
  };
  const Case cases[] = {
      {100, 0.999, 1.001}, {1000, 0.999, 1.001}, {8000, 0.995, 1.005}, {23000, 0.0, 0.01}};
  for (const auto& c : cases) {
    SincResampler r(1);
    const auto out = run(r, c.hz, 9600);
    // Dropping 960 samples (20 ms) keeps the filter's start-up out of the level. A sine of
    // amplitude 0.5 has an RMS of about 0.354, so unity gain gives 1.
    const double gain = rms(std::span(out).subspan(960)) / (0.5 / std::sqrt(2.0));
    EXPECT_GE(gain, c.min_gain) << c.hz;
    EXPECT_LE(gain, c.max_gain) << c.hz;
  }
}

TEST(SincResampler, DelaysByHalfTheKernelAtNominalRatio) {
  SincResampler r(1);
  std::vector<float> in(200, 0.0f);
  in[10] = 1.0f;
  std::vector<float> out;
  std::size_t fed = 0;
  // The 200 input samples must cover every request made before 96 outputs exist, and the expected
  // peak must fall within those 96.
  while (out.size() < 96) {
    const std::size_t need = r.required_input();
    r.process(in.data() + fed, need, out);
    fed += need;
  }
  const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
  EXPECT_EQ(peak, 10 + static_cast<long>(SincResampler::kHalf));
}

TEST(SincResampler, RatioChangesConsumptionWithoutDistortion) {
  for (double speed : {1.002, 0.998}) {
    SincResampler r(2);
    // The ratio is output per input: at speed 1.002, 48000 output frames use about 48096 input
    // frames.
    r.set_ratio(1.0 / speed);
    std::vector<float> out;
    std::size_t consumed = 0;
    std::size_t fed = 0;
    // Stereo output is interleaved, so this is 48000 frames, while `consumed` counts frames.
    while (out.size() < 48000 * 2) {
      const std::size_t need = r.required_input();
      const auto in = test::sine(1000, need, 2, 0.5, fed);
      fed += need;
      consumed += need;
      r.process(in.data(), need, out);
    }
    EXPECT_NEAR(static_cast<double>(consumed) / 48000.0, speed, 0.002);
    // The tone moves to 1000 × speed Hz: fit that sine's phase and amplitude
    // over whole periods and measure what is left.
    const double f = 1000 * speed;
    const std::size_t off = 24000;
    const std::size_t n = 4800;
    double a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 2 * std::numbers::pi * f * double(off + i) / 48000.0;
      a += out[(off + i) * 2] * std::sin(w);
      b += out[(off + i) * 2] * std::cos(w);
    }
    // Sine squared averages one half, hence 2/n; the hypotenuse of a and b is then the amplitude
    // whatever the filter's delay.
    a *= 2.0 / n;
    b *= 2.0 / n;
    double err = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 2 * std::numbers::pi * f * double(off + i) / 48000.0;
      err += std::pow(out[(off + i) * 2] - (a * std::sin(w) + b * std::cos(w)), 2);
    }
    EXPECT_NEAR(std::hypot(a, b), 0.5, 0.005) << speed;
    EXPECT_LT(std::sqrt(err / n), 0.005) << speed;
  }
}

}  // namespace
}  // namespace kova_audio
