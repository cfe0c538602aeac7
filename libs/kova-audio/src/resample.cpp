#include "kova_audio/resample.hpp"

#include <cmath>

namespace kova_audio::resample {

void LinearResampler::process(const float* in, std::size_t n, std::vector<float>& out) {
  if (std::fabs(ratio_ - 1.0) < 1e-9) {
    out.insert(out.end(), in, in + n);
    return;
  }
  // A ratio that is not positive would never advance: such a device rate is
  // refused before a resampler is made, but a block must still end.
  if (!(ratio_ > 0)) return;
  const double count = static_cast<double>(n);
  while (position_ < count) {
    const std::size_t i = static_cast<std::size_t>(std::floor(position_));
    const float a = i == 0 ? last_ : in[i - 1];
    const float b = in[i];
    const float frac = static_cast<float>(position_ - static_cast<double>(i));
    out.push_back(a + (b - a) * frac);
    position_ += ratio_;
  }
  position_ -= count;
  if (n > 0) last_ = in[n - 1];
}

}  // namespace kova_audio::resample
