/*
 * Learns from packet arrival times how much delay playout needs. Each arrival is compared with the
 * fastest recent transit; the excess feeds a decaying histogram and a detector for delay spikes.
 * The target then combines the histogram's 97th percentile, the reach of redundancy and one tick,
 * and is raised for a while when spikes recur. The spike threshold depends on the base target from
 * the latest target() call, so arrivals and ticks influence each other.
 */
#include "kova_audio/delay_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kova_audio {
namespace {

double seconds(Instant::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr double kDriftLimit = 0.003;
constexpr double kWindowSeconds = 60;
constexpr double kBaseSeconds = 11;
constexpr double kHalfLifeSeconds = 20;
constexpr double kSpikeMargin = 0.030;
constexpr double kCalmToClose = 0.100;
constexpr std::size_t kEpisodeList = 8;

}  // namespace

double min_target_delay(PlayoutMode mode) {
  switch (mode) {
    case PlayoutMode::Normal: return 0.030;
    case PlayoutMode::LowLatency: return 0.020;
    case PlayoutMode::Resilient: return 0.060;
  }
  return 0.030;
}

double max_target_delay(PlayoutMode mode) {
  switch (mode) {
    case PlayoutMode::Normal: return 0.200;
    case PlayoutMode::LowLatency: return 0.120;
    case PlayoutMode::Resilient: return 0.400;
  }
  return 0.200;
}

DelayEstimator::DelayEstimator(PlayoutMode mode)
    : mode_(mode), target_(min_target_delay(mode)), base_target_(min_target_delay(mode)) {}

double DelayEstimator::record_arrival(Instant arrival, std::int64_t index) {
  if (!first_arrival_) first_arrival_ = arrival;
  const double x = seconds(arrival - *first_arrival_);
  latest_arrival_ = std::max(latest_arrival_, x);
  // Arrival time minus media time at 48 kHz. Its absolute value means nothing, since the clocks
  // differ; the changes matter.
  const double t = x - static_cast<double>(index) / 48000.0;

  const double second = std::floor(x);
  if (!window_.empty() && window_.back().second == second) {
    // Keeps the minimum for each second, the packet that queued least.
    window_.back().offset = std::min(window_.back().offset, t);
  } else {
    window_.push_back({second, t});
    while (!window_.empty() && x - window_.front().second > kWindowSeconds) window_.pop_front();
    refit_drift();
  }

  const auto base = base_offset(x);
  // The entry just updated is part of the window, so the first packet gets an excess of zero.
  const double excess = base ? std::max(t - *base, 0.0) : 0.0;

  if (last_arrival_) {
    const double dt = seconds(arrival - *last_arrival_);
    if (dt > 0) {
      // Old arrivals lose half their weight every 20 s. Scaling total_weight_ by the same factor
      // keeps it equal to the histogram's sum.
      const double decay = std::exp2(-dt / kHalfLifeSeconds);
      for (double& w : histogram_) w *= decay;
      total_weight_ *= decay;
    }
  }
  last_arrival_ = arrival;
  // Buckets are 1 ms wide: an excess of 12.3 ms lands in bucket 12, and everything from 999 ms up
  // shares the last one.
  const auto bucket = static_cast<std::size_t>(std::min(std::floor(excess * 1000.0), 999.0));
  histogram_[bucket] += 1;
  total_weight_ += 1;

  if (excess > base_target_ + kSpikeMargin) {
    // A late packet restarts the calm period, so an episode closes after 100 ms without another
    // spike, measured at arrivals.
    calm_since_.reset();
    if (!open_start_) {
      open_start_ = arrival;
      open_peak_ = excess;
    } else {
      open_peak_ = std::max(open_peak_, excess);
    }
  } else if (open_start_) {
    if (!calm_since_) calm_since_ = arrival;
    if (seconds(arrival - *calm_since_) >= kCalmToClose) {
      const Instant start = *open_start_;
      std::optional<Instant> previous;
      if (!episodes_.empty()) previous = episodes_.back().start;
      episodes_.push_back({start, open_peak_});
      if (episodes_.size() > kEpisodeList) episodes_.pop_front();
      ++episode_count_;
      open_start_.reset();
      calm_since_.reset();
      if (previous) {
        const double apart = std::max(seconds(start - *previous), 0.0);
        const bool holding = hold_until_ && arrival < *hold_until_;
        if (holding || apart <= 180.0) {
          // Episodes 50 s apart hold the raised target for 150 s; those 30 s apart get the 120 s
          // minimum.
          const double hold = std::clamp(3.0 * apart, 120.0, 600.0);
          hold_until_ = arrival + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(hold));
        }
      }
    }
  }
  return x;
}

void DelayEstimator::refit_drift() {
  // Only completed seconds take part: the newest entry's minimum may still fall.
  const std::size_t complete = window_.empty() ? 0 : window_.size() - 1;
  // Too few points give no trustworthy slope, so drift is taken as zero until ten seconds are
  // complete.
  if (complete < 10) {
    drift_ = 0;
    return;
  }
  std::vector<double> slopes;
  slopes.reserve(complete * (complete - 1) / 2);
  for (std::size_t i = 0; i < complete; ++i) {
    for (std::size_t j = i + 1; j < complete; ++j) {
      slopes.push_back((window_[j].offset - window_[i].offset) / (window_[j].second - window_[i].second));
    }
  }
  // A median of pairwise slopes shrugs off the seconds a queue inflated.
  auto mid = slopes.begin() + static_cast<std::ptrdiff_t>(slopes.size() / 2);
  std::nth_element(slopes.begin(), mid, slopes.end());
  drift_ = std::clamp(*mid, -kDriftLimit, kDriftLimit);
}

std::optional<double> DelayEstimator::base_offset(double x) const {
  std::optional<double> best;
  for (const auto& e : window_) {
    if (x - e.second > kBaseSeconds) continue;
    // Carries an old minimum forward along the drift line from the middle of its second. With a
    // drift of 0.001, an entry for second 10 seen at x = 20.5 gains 10 ms.
    const double v = e.offset + drift_ * std::max(x - e.second - 0.5, 0.0);
    if (!best || v < *best) best = v;
  }
  return best;
}

bool DelayEstimator::target(Instant tick, double tick_duration, std::uint64_t red_reach) {
  const double lo = min_target_delay(mode_);
  const double hi = max_target_delay(mode_);
  double j = 0;
  if (total_weight_ > 0) {
    j = 1.0;
    double sum = 0;
    for (std::size_t k = 0; k < histogram_.size(); ++k) {
      sum += histogram_[k];
      if (sum >= 0.97 * total_weight_) {
        // Uses the bucket's upper edge, so bucket 12 counts as 13 ms.
        j = static_cast<double>(k + 1) / 1000.0;
        break;
      }
    }
  }
  // A redundant copy arrives later than the original would have, so its reach is added. A reach of
  // 960 frames, 13 ms of jitter and a 10 ms tick ask for 43 ms.
  const double need = static_cast<double>(red_reach) / 48000.0 + j + tick_duration;
  base_target_ = std::clamp(need, lo, hi);

  double result = base_target_;
  if (hold_until_ && tick < *hold_until_) {
    std::vector<double> peaks;
    for (const auto& e : episodes_) {
      if (seconds(tick - e.start) <= 600.0) peaks.push_back(e.peak);
    }
    std::sort(peaks.begin(), peaks.end());
    double p = 0;
    if (peaks.size() == 1) {
      p = peaks[0];
    } else if (peaks.size() == 2) {
      p = peaks[1];
    } else if (peaks.size() >= 3) {
      p = peaks[static_cast<std::size_t>(std::round(static_cast<double>(peaks.size() - 1) * 0.95))];
    }
    // Only the result is raised; base_target_ stays low so that new spikes are still detected
    // during the hold.
    result = std::max(base_target_, std::min(hi, p + tick_duration + 0.005));
    spike_allowance_ = true;
  } else {
    spike_allowance_ = false;
  }
  result = std::clamp(result, lo, hi);
  // Tells the caller about a step above 5 ms, which would otherwise look like a playout error.
  const bool moved = std::abs(result - target_) > 0.005;
  target_ = result;
  return moved;
}

}  // namespace kova_audio
