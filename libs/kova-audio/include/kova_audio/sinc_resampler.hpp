// Windowed-sinc resampler for small playout speed corrections.
//
// It turns input frames into fixed chunks of 96 output frames at a ratio
// (output frames per input frame) near 1. The kernel is 64 taps of a sinc cut
// at 0.7891160 of the Nyquist frequency under a squared Blackman-Harris
// window, tabulated 256 times per tap and linearly interpolated between table
// points. Tables are built once per resampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova_audio {

class SincResampler {
 public:
  static constexpr std::size_t kChunk = 96;
  static constexpr std::size_t kTaps = 64;
  static constexpr std::size_t kOversampling = 256;
  static constexpr double kCutoff = 0.7891160;
  static constexpr double kMaxRatioChange = 1.01;

  explicit SincResampler(std::size_t channels);

  // Back to the state after construction (the tables stay).
  void reset();

  // Sets the output/input ratio, clamped to nominal / 1.01 .. nominal × 1.01.
  void set_ratio(double ratio);
  double ratio() const { return ratio_; }

  // Input frames still to feed before the next chunk can be produced.
  std::size_t required_input() const;

  // Appends `frames` interleaved frames; then, when enough input is held,
  // writes one chunk of 96 frames to `out` and returns true.
  bool process(const float* in, std::size_t frames, std::vector<float>& out);

  // Frames of delay the kernel's half-length adds (at nominal ratio).
  static constexpr std::size_t kHalf = kTaps / 2;

 private:
  float kernel(double offset) const;

  std::size_t channels_;
  double ratio_ = 1.0;
  std::vector<float> table_;    // kernel at offsets -32 .. +32 in 1/256 steps
  std::vector<float> history_;  // interleaved input frames
  double position_;             // input frame at which the next output is centred
};

}  // namespace kova_audio
