// The playout side of the jitter buffer: when to start, how far the delay is
// off target, and the three corrections (speed, stretch, jump).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kova_audio/jitter_buffer.hpp"

namespace kova_audio {
namespace {

// Counted over all channels: a tick is 480 frames (10 ms) in mono and 240 frames (5 ms) in stereo.
constexpr std::size_t kTickSamples = 480;
constexpr double kRateLimit = 0.002;
constexpr double kBudgetLimit = 2400;
// Equals kMaxPeriod, the most one stretch can charge, so a stretch cannot overdraw the budget.
constexpr double kStretchCost = 360;
constexpr std::int64_t kMaxJumpFrames = 480'000;
constexpr std::size_t kSegment = 720;
// The segment plus eight frames, enough to keep the segment clear of the read cursor.
constexpr std::size_t kSegmentNeed = 728;
constexpr std::size_t kWindow = 120;
constexpr std::size_t kMinPeriod = 120;
constexpr std::size_t kMaxPeriod = 360;
constexpr std::uint64_t kGlitchRun = 961;

double seconds_of(Instant::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::int64_t JitterBuffer::resampler_latency() const {
  const double waiting = static_cast<double>(resampled_.size() / channels_ - resampled_read_);
  // Frames still inside the resampler or waiting behind it have left the FIFO but are not yet
  // heard. Multiplying by the ratio converts output frames to stream frames.
  return std::llround((static_cast<double>(SincResampler::kHalf) + waiting) * applied_ratio_);
}

// Runs once per output block. The target is refreshed first because both the start decision and
// the control step read it, and control comes before pull so that its corrections apply to this
// block.
void JitterBuffer::tick(Instant at, std::span<float> out) {
  const std::size_t frames_per_tick = kTickSamples / channels_;
  const auto first = estimator_->first_arrival();
  now_ = first ? seconds_of(at - *first) : 0.0;
  tick_time_ = at;
  const bool moved = estimator_->target(at, static_cast<double>(frames_per_tick) / 48000.0, red_reach_);

  if (!next_ && !packets_.empty()) {
    if (const auto base = estimator_->base_offset(now_)) {
      const std::int64_t k = packets_.begin()->first;
      // Playout begins when the earliest stored packet has aged to the target delay, less 2 ms.
      // With a 43 ms target it starts at 41 ms.
      if (now_ - static_cast<double>(k) / 48000.0 - *base >= estimator_->target_delay() - 0.002) {
        next_ = k;
        fade_in_pending_ = true;
        // Drops the idle silence queued before the start, which would add to the delay.
        fifo_.clear();
      }
    }
  }
  if (next_) control(frames_per_tick, moved);
  pull(out, frames_per_tick);
}

void JitterBuffer::control(std::size_t frames_per_tick, bool moved) {
  const Instant at = tick_time_;
  const std::int64_t latency = resampler_latency();
  std::int64_t p = 0;
  if (fifo_.after_cursor() > 0 && fifo_.indices[fifo_.cursor] >= kFirstRealIndex) {
    p = fifo_.indices[fifo_.cursor];
  } else {
    // The frame at the head carries no position, so it is estimated by counting back from next_
    // over everything queued.
    p = *next_ - static_cast<std::int64_t>(fifo_.after_cursor());
  }
  const auto base = estimator_->base_offset(now_);
  if (!base) return;
  // Delay of what is being heard now. At now_ = 1.000 with p - latency = 45600 (0.950 s) and a
  // base of 0.010, d is 40 ms.
  const double d = now_ - static_cast<double>(p - latency) / 48000.0 - *base;
  current_delay_ = std::max(d, 0.0);

  // Counts the real audio on hand: resampler, FIFO frames with a position, and stored packets from
  // next_ on, with the newest packet left out.
  std::int64_t level_frames = latency;
  for (std::uint64_t i = fifo_.cursor; i < fifo_.frames(); ++i) {
    if (fifo_.indices[i] >= kFirstRealIndex) ++level_frames;
  }
  for (auto it = packets_.lower_bound(*next_); it != packets_.end(); ++it) level_frames += it->second.samples;
  if (!packets_.empty()) level_frames -= packets_.rbegin()->second.samples;
  const double level = std::max(static_cast<double>(level_frames) / 48000.0, 0.0);

  const double target = estimator_->target_delay();
  const double e = d - target;
  // Time without arrivals is subtracted, since a stalled stream is draining the buffer. During an
  // open spike the value is capped at zero, so audio is not shortened just when it is needed.
  double e_b = d - std::max(now_ - estimator_->latest_arrival(), 0.0) - target;
  if (estimator_->episode_open()) e_b = std::min(e_b, 0.0);
  double dt = 0;
  if (!previous_tick_) {
    fast_error_ = e;
    buffer_error_ = e_b;
    slow_error_ = e;
  } else {
    // The cap keeps one long pause between ticks from swinging the filters and the integrator.
    dt = std::min(seconds_of(at - *previous_tick_), 0.5);
  }
  previous_tick_ = at;
  const double alpha = std::min(dt / 0.3, 1.0);
  const double beta = std::min(dt * 0.5, 1.0);
  fast_error_ += alpha * (e - fast_error_);
  buffer_error_ += alpha * (e_b - buffer_error_);
  // Clamped to 10 ms so that a large error, which is left to stretch and jump, does not push the
  // speed control around.
  slow_error_ += beta * (std::clamp(e, -0.01, 0.01) - slow_error_);
  // Stretching may use 5 percent of playout time. A 480-frame tick earns 24 frames, so the 360
  // needed for one stretch take 15 ticks.
  budget_ = std::min(budget_ + 0.05 * static_cast<double>(frames_per_tick), kBudgetLimit);

  // Hysteresis: a correction begins beyond 10 ms and ends within 2 ms. Shortening needs the error
  // to last 1 s, lengthening 200 ms, as too little delay soon causes dropouts.
  if (stretch_state_ == 1 && buffer_error_ < 0.002) stretch_state_ = 0;
  if (stretch_state_ == 2 && fast_error_ > -0.002) stretch_state_ = 0;
  if (buffer_error_ > 0.01) {
    if (!over_since_) over_since_ = at;
    if (at - *over_since_ >= std::chrono::seconds(1)) stretch_state_ = 1;
  } else {
    over_since_.reset();
  }
  if (fast_error_ < -0.01) {
    if (!under_since_) under_since_ = at;
    if (at - *under_since_ >= std::chrono::milliseconds(200)) {
      stretch_state_ = 2;
      hold_integrator(at + std::chrono::seconds(1));
    }
  } else {
    under_since_.reset();
  }

  const bool holding = hold_until_ && *hold_until_ > at;
  // The integrator learns just the steady clock difference, so it pauses during stretches, target
  // steps and holds, whose errors have other causes.
  if (stretch_state_ == 0 && !moved && !holding) {
    integrator_ = std::clamp(integrator_ + dt * slow_error_, -4.0, 4.0);
  }
  if (stretch_state_ != 0 || moved) hold_integrator(at + std::chrono::seconds(1));
  // Above zero plays faster and reduces delay. A slow error of 10 ms contributes 0.001, or 0.1
  // percent; a positive drift means packets come ever later and slows playout.
  const double x = 0.1 * slow_error_ - estimator_->drift() + 0.0005 * integrator_;
  saturated_ = std::abs(x) >= kRateLimit;
  ratio_ = 1.0 + std::clamp(x, -kRateLimit, kRateLimit);

  const double max_delay = max_target_delay(mode_);
  if (level > max_delay + 0.005) {
    jump(level - max_delay);
  } else if (level - target > 0.155 && !estimator_->spike_allowance()) {
    // Leaves the level 150 ms above target. At a 40 ms target and a 200 ms level, the excess of
    // 160 ms leads to a 10 ms jump. During a spike hold this limit is off, but the maximum above
    // still applies.
    jump(level - target - 0.15);
  }
  // Discards what a jump has passed over.
  packets_.erase(packets_.begin(), packets_.lower_bound(*next_));

  if ((stretch_state_ == 1 || stretch_state_ == 2) && budget_ >= kStretchCost) {
    if (stretch_state_ == 1 && in_silence_) {
      // During silence whole 10 ms steps can be cut or added without being heard. They cost 480,
      // so a budget of 360 may fall to -120 and is earned back by later ticks.
      jump(0, 480);
      budget_ -= 480;
    } else if (stretch_state_ == 2 && in_silence_) {
      fifo_.push_zeros(480, kIdleSilence);
      // The added 480 frames are 10 ms. jump() makes the matching change to the errors itself.
      fast_error_ += 0.01;
      buffer_error_ += 0.01;
      budget_ -= 480;
    } else {
      wsola(stretch_state_ == 1);
    }
  }
}

void JitterBuffer::jump(double s, std::optional<std::int64_t> exact_frames) {
  fifo_.fade_out();
  const std::int64_t old = *next_;
  const std::int64_t frames =
      exact_frames ? *exact_frames : std::min<std::int64_t>(static_cast<std::int64_t>(s * 48000.0), kMaxJumpFrames);
  std::int64_t target = old + frames;
  // Lands on the start of a stored packet if there is one ahead. From 9600, a 480-frame jump aims
  // for 10080 and goes on to a packet at 10560, skipping 960.
  if (auto it = packets_.lower_bound(target); it != packets_.end()) target = it->first;
  next_ = target;
  fade_in_pending_ = true;
  stats_.skipped_by_control += static_cast<std::uint64_t>(target - old);
  const double moved = static_cast<double>(target - old) / 48000.0;
  // Takes the real distance out of the filtered errors at once; otherwise their lag would trigger
  // a second correction for the same excess.
  fast_error_ -= moved;
  buffer_error_ -= moved;
}

bool JitterBuffer::wsola_possible() const {
  if (!next_ || packets_.empty()) return false;
  const auto& [last_index, last] = *packets_.rbegin();
  // Distance to the end of the newest packet, holes included. It has to cover what the FIFO lacks
  // to reach 728 frames.
  const std::int64_t reach = last_index + static_cast<std::int64_t>(last.samples) - *next_;
  return reach >= static_cast<std::int64_t>(kSegmentNeed) - static_cast<std::int64_t>(fifo_.after_cursor());
}

// Removes or repeats one pitch period in the last 720 queued frames and returns its length, or 0
// if nothing was changed.
std::size_t JitterBuffer::wsola(bool compress) {
  if (!wsola_possible()) return 0;
  while (fifo_.after_cursor() < kSegmentNeed) jitter_fill();
  const std::uint64_t f = fifo_.frames();
  // Requires at least four unread frames before the segment, so frames already read are not
  // rewritten.
  if (f < kSegment || f - kSegment < fifo_.cursor + 4) return 0;
  const std::uint64_t s = f - kSegment;
  const std::size_t ch = channels_;
  std::vector<float> seg(fifo_.samples.begin() + static_cast<std::ptrdiff_t>(s * ch), fifo_.samples.end());
  std::vector<std::int64_t> idx(fifo_.indices.begin() + static_cast<std::ptrdiff_t>(s), fifo_.indices.end());
  // The segment is cut off here and its reworked form appended at the end, so there must be no
  // return in between.
  fifo_.samples.resize(s * ch);
  fifo_.indices.resize(s);

  // The period is searched on the sum of the channels, so that all channels are cut at the same
  // place.
  std::vector<double> m(kSegment, 0.0);
  for (std::size_t i = 0; i < kSegment; ++i) {
    for (std::size_t c = 0; c < ch; ++c) m[i] += seg[i * ch + c];
  }
  double e_ref = 0;
  for (std::size_t i = 0; i < kWindow; ++i) e_ref += m[i] * m[i];
  std::size_t best_k = kMinPeriod;
  double best_c = -INFINITY;
  for (std::size_t k = kMinPeriod; k <= kMaxPeriod; ++k) {
    double e_k = 0;
    double d_k = 0;
    for (std::size_t i = 0; i < kWindow; ++i) {
      e_k += m[k + i] * m[k + i];
      d_k += m[i] * m[k + i];
    }
    // Normalised correlation, independent of loudness. Two silent windows count as a perfect
    // match, and since ties keep the earlier k, silence gives the shortest period, 120.
    const double c = e_ref + e_k <= 1e-12 ? 1.0 : d_k / std::max(std::sqrt(e_ref * e_k), 1e-12);
    if (c > best_c) {
      best_c = c;
      best_k = k;
    }
  }
  const std::size_t k = best_k;
  auto weight = [k](std::size_t i) {
    return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                    static_cast<double>(k)));
  };
  std::vector<float> out_samples;
  std::vector<std::int64_t> out_idx;
  out_samples.reserve((kSegment + k) * ch);
  out_idx.reserve(kSegment + k);
  if (compress) {
    // Fades the first period into the second and then continues after both. With k = 200, 720
    // frames become 520, about 4.2 ms less.
    for (std::size_t i = 0; i < k; ++i) {
      const float w = weight(i);
      for (std::size_t c = 0; c < ch; ++c) out_samples.push_back((1 - w) * seg[i * ch + c] + w * seg[(k + i) * ch + c]);
      out_idx.push_back(idx[i]);
    }
    // The longest period, 360, makes 2 * k exactly 720, so this range may be empty but stays
    // within the segment.
    out_samples.insert(out_samples.end(), seg.begin() + static_cast<std::ptrdiff_t>(2 * k * ch), seg.end());
    out_idx.insert(out_idx.end(), idx.begin() + static_cast<std::ptrdiff_t>(2 * k), idx.end());
  } else {
    out_samples.insert(out_samples.end(), seg.begin(), seg.begin() + static_cast<std::ptrdiff_t>(k * ch));
    out_idx.insert(out_idx.end(), idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
    // After the first period, fades from the second back into the first, then plays on from the
    // second. Both joins meet samples that were neighbours in the original, and k = 200 yields 920
    // frames.
    for (std::size_t i = 0; i < k; ++i) {
      const float w = weight(i);
      for (std::size_t c = 0; c < ch; ++c) out_samples.push_back((1 - w) * seg[(k + i) * ch + c] + w * seg[i * ch + c]);
      out_idx.push_back(idx[k + i]);
    }
    out_samples.insert(out_samples.end(), seg.begin() + static_cast<std::ptrdiff_t>(k * ch), seg.end());
    out_idx.insert(out_idx.end(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end());
  }
  fifo_.samples.insert(fifo_.samples.end(), out_samples.begin(), out_samples.end());
  fifo_.indices.insert(fifo_.indices.end(), out_idx.begin(), out_idx.end());

  const double shift = static_cast<double>(k) / 48000.0;
  fast_error_ += compress ? -shift : shift;
  buffer_error_ += compress ? -shift : shift;
  budget_ -= static_cast<double>(k);
  stats_.frames_stretched += k;
  return k;
}

void JitterBuffer::pull(std::span<float> out, std::size_t frames_per_tick) {
  if (std::abs(ratio_ - applied_ratio_) > 1e-9) {
    // The resampler takes output per input, the inverse of the speed. applied_ratio_ changes only
    // with it, so the latency estimate matches what is really in use.
    const double inverse = 1.0 / ratio_;
    if (inverse >= 1.0 / SincResampler::kMaxRatioChange && inverse <= SincResampler::kMaxRatioChange) {
      resampler_->set_ratio(inverse);
      applied_ratio_ = ratio_;
    }
  }
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t ch = channels_;
  const std::size_t wanted = std::min(frames_per_tick, out.size() / ch);
  std::size_t written = 0;
  while (written < wanted) {
    // Frames left over from the previous block go out first; the resampler runs again once they
    // are used up.
    const std::size_t waiting = resampled_.size() / ch - resampled_read_;
    if (waiting > 0) {
      const std::size_t n = std::min(waiting, wanted - written);
      std::copy_n(resampled_.begin() + static_cast<std::ptrdiff_t>(resampled_read_ * ch), n * ch,
                  out.begin() + static_cast<std::ptrdiff_t>(written * ch));
      resampled_read_ += n;
      written += n;
      continue;
    }
    resampled_.clear();
    resampled_read_ = 0;
    // Asked anew for each run, as the resampler decides how much input it needs. take() requires
    // that many unread frames.
    const std::size_t need = resampler_->required_input();
    while (fifo_.after_cursor() < need) jitter_fill();
    take(need);
    resampler_->process(take_buffer_.data(), need, resampled_);
  }
}

void JitterBuffer::take(std::size_t frames) {
  const std::size_t ch = channels_;
  take_buffer_.assign(fifo_.samples.begin() + static_cast<std::ptrdiff_t>(fifo_.cursor * ch),
                      fifo_.samples.begin() + static_cast<std::ptrdiff_t>((fifo_.cursor + frames) * ch));
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int64_t index = fifo_.indices[fifo_.cursor + i];
    if (index >= kFirstRealIndex) {
      ++stats_.frames_played;
      output_conceal_run_ = 0;
    } else if (index != kIdleSilence) {
      ++stats_.frames_played;
      ++stats_.concealed;
      if (index == kGapConcealment) ++stats_.concealed_gap;
      if (index == kUnderrunConcealment) ++stats_.concealed_underrun;
      if (index == kDecodeConcealment) ++stats_.concealed_decode;
      // Testing for equality counts each run once, at its 961st frame, just past 20 ms.
      if (++output_conceal_run_ == kGlitchRun) ++stats_.glitches;
    }
  }
  fifo_.cursor += frames;
  // Safe for the caller because take_buffer_ holds its own copy of the frames.
  fifo_.compact();
}

}  // namespace kova_audio
