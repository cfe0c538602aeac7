/*
 * Resamples interleaved float audio by an adjustable ratio, using a windowed-sinc filter read from
 * a precomputed table. Input collects in a history; once that covers a whole chunk, kChunk output
 * frames are computed and the frames behind them dropped. The read position is a fractional frame
 * index into that history, so the two must change together.
 */
#include "kova_audio/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kova_audio {
namespace {

// The first output frame is centred 31 frames into the history; with 63 zero
// frames in front, input frame 0 reaches the output 32 frames late.
constexpr std::size_t kLeadZeros = SincResampler::kTaps - 1;
constexpr double kStartPosition = SincResampler::kHalf - 1;

double blackman_harris(double n) {
  const double a = 2 * std::numbers::pi * n;
  return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
}

}  // namespace

SincResampler::SincResampler(std::size_t channels)
    : channels_(std::max<std::size_t>(channels, 1)), position_(kStartPosition) {
  const std::size_t points = kTaps * kOversampling + 1;
  table_.resize(points + 1);
  for (std::size_t k = 0; k < points; ++k) {
    const double x = static_cast<double>(k) / kOversampling - static_cast<double>(kHalf);
    const double w = blackman_harris(static_cast<double>(k) / static_cast<double>(points - 1));
    const double arg = std::numbers::pi * kCutoff * x;
    const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
    table_[k] = static_cast<float>(kCutoff * sinc * w * w);
  }
  table_[points] = 0;  // guard for interpolation at the upper edge
  history_.assign(kLeadZeros * channels_, 0.0f);
}

void SincResampler::reset() {
  ratio_ = 1.0;
  position_ = kStartPosition;
  history_.assign(kLeadZeros * channels_, 0.0f);
}

void SincResampler::set_ratio(double ratio) {
  ratio_ = std::clamp(ratio, 1.0 / kMaxRatioChange, kMaxRatioChange);
}

float SincResampler::kernel(double offset) const {
  const double pos = (offset + static_cast<double>(kHalf)) * kOversampling;
  // With a fraction of 0, tap 63 has offset -32 and pos 0, so it counts as zero here. The upper
  // bound also keeps i + 1 inside the table.
  if (pos <= 0 || pos >= static_cast<double>(kTaps * kOversampling)) return 0.0f;
  const auto i = static_cast<std::size_t>(pos);
  const auto frac = static_cast<float>(pos - static_cast<double>(i));
  return table_[i] + frac * (table_[i + 1] - table_[i]);
}

std::size_t SincResampler::required_input() const {
  const double step = 1.0 / ratio_;
  const double last = position_ + static_cast<double>(kChunk - 1) * step;
  // The highest tap of the last output lies kHalf frames past floor(last); the + 1 turns that
  // index into a count. At the start with ratio 1, 31 + (kChunk - 1) + 33 = kChunk + 63 are needed
  // and 63 held, so kChunk are asked for.
  const auto needed = static_cast<std::size_t>(std::floor(last)) + kHalf + 1;
  const std::size_t held = history_.size() / channels_;
  return needed > held ? needed - held : 0;
}

// Input is stored even when the result is false, so a caller must continue with new frames and not
// repeat the same ones. A call yields at most one chunk, and any surplus waits in the history.
bool SincResampler::process(const float* in, std::size_t frames, std::vector<float>& out) {
  history_.insert(history_.end(), in, in + frames * channels_);
  if (required_input() > 0) return false;
  const double step = 1.0 / ratio_;
  float taps[kTaps];
  for (std::size_t n = 0; n < kChunk; ++n) {
    const double base = std::floor(position_);
    const double frac = position_ - base;
    const auto first = static_cast<std::size_t>(base) + 1 - kHalf;
    for (std::size_t m = 0; m < kTaps; ++m) {
      // tap m sits at input frame first + m, i.e. (m - 31 - frac) from the centre
      taps[m] = kernel(frac + static_cast<double>(kHalf - 1) - static_cast<double>(m));
    }
    for (std::size_t c = 0; c < channels_; ++c) {
      float acc = 0.0f;
      const float* src = history_.data() + first * channels_ + c;
      for (std::size_t m = 0; m < kTaps; ++m) acc += taps[m] * src[m * channels_];
      out.push_back(acc);
    }
    position_ += step;
  }
  // Drop input no later output can reach.
  const auto keep_from = static_cast<std::size_t>(std::floor(position_)) + 1 - kHalf;
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(keep_from * channels_));
  // This leaves the position at kHalf - 1 plus its fraction, so the unsigned subtraction for the
  // first tap cannot wrap in the next chunk.
  position_ -= static_cast<double>(keep_from);
  return true;
}

}  // namespace kova_audio
