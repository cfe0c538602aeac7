// The linear resampler of the agent's microphone path (module
// `kova_audio::resample`).
//
// It converts a mono stream from the device's rate to 48 kHz one block at a
// time, interpolating linearly between neighbouring input samples. The
// position and the last sample of the previous block carry over, so a steady
// tone stays continuous across device buffers. Cheap and
// exact; it does not filter, which is what the microphone path wants.
#pragma once

#include <cstddef>
#include <vector>

namespace kova_audio::resample {

class LinearResampler {
 public:
  // `ratio`: input samples per output sample (device rate ÷ 48000).
  explicit LinearResampler(double ratio) : ratio_(ratio) {}

  double ratio() const { return ratio_; }
  double position() const { return position_; }
  float last_sample() const { return last_; }

  // Appends the resampled `in` to `out` (which is not cleared). A ratio within
  // 1e-9 of 1 copies the input and leaves the state alone.
  void process(const float* in, std::size_t n, std::vector<float>& out);
  void process(const std::vector<float>& in, std::vector<float>& out) { process(in.data(), in.size(), out); }

 private:
  double ratio_;
  double position_ = 0;
  float last_ = 0;
};

}  // namespace kova_audio::resample
