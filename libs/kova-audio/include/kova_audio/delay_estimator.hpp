// Arrival statistics of the jitter buffer: how late frames arrive against the
// sender's sample clock, how fast that clock drifts against ours, and when
// delay spikes occur. From them comes the target delay the playout holds.
//
// Times are seconds (doubles) since the buffer's first arrival; a frame's
// media time is its sample index / 48000.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "kova_audio/audio_packet.hpp"

namespace kova_audio {

// Delay bounds per playout mode.
enum class PlayoutMode : std::uint8_t {
  Normal = 0,      // 30..200 ms
  LowLatency = 1,  // 20..120 ms
  Resilient = 2,   // 60..400 ms
};

double min_target_delay(PlayoutMode mode);
double max_target_delay(PlayoutMode mode);

class DelayEstimator {
 public:
  explicit DelayEstimator(PlayoutMode mode);

  // Records one arrival of the frame at `index`; returns the arrival's time in
  // seconds since the first arrival.
  double record_arrival(Instant arrival, std::int64_t index);

  // The smallest drift-corrected offset of the last 11 seconds at `x`.
  std::optional<double> base_offset(double x) const;

  // Computes and keeps the target delay for a tick; true when it moved by more
  // than 5 ms.
  bool target(Instant tick, double tick_duration, std::uint64_t red_reach);

  std::optional<Instant> first_arrival() const { return first_arrival_; }
  double drift() const { return drift_; }
  double target_delay() const { return target_; }
  double base_target() const { return base_target_; }
  bool spike_allowance() const { return spike_allowance_; }
  bool episode_open() const { return open_start_.has_value(); }
  std::optional<Instant> hold_until() const { return hold_until_; }
  std::uint64_t episode_count() const { return episode_count_; }
  double latest_arrival() const { return latest_arrival_; }

 private:
  struct WindowEntry {
    double second;
    double offset;
  };
  struct Episode {
    Instant start;
    double peak;
  };

  void refit_drift();

  PlayoutMode mode_;
  std::optional<Instant> first_arrival_;
  std::optional<Instant> last_arrival_;
  double latest_arrival_ = 0;
  std::deque<WindowEntry> window_;
  double drift_ = 0;
  std::array<double, 1000> histogram_{};
  double total_weight_ = 0;
  std::optional<Instant> open_start_;
  double open_peak_ = 0;
  std::optional<Instant> calm_since_;
  std::deque<Episode> episodes_;
  std::optional<Instant> hold_until_;
  std::uint64_t episode_count_ = 0;
  double target_;
  double base_target_;
  bool spike_allowance_ = false;
};

}  // namespace kova_audio
