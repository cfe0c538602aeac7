// Jitter buffer of one incoming Opus stream.
//
// Datagrams go in as they arrive; a playout tick every 10 ms takes out a
// continuous stream of 48 kHz float samples. In between, frames are kept in
// order by their unwrapped sample index, decoded, and losses are concealed and
// faded. The playout control keeps the delay at the target the arrival
// statistics ask for: a gentle speed change through the drift resampler,
// time stretching by a few milliseconds, and jumps when far too much is held.
//
// Not thread-safe: the owner serialises the datagram path and the tick.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova_audio/audio_packet.hpp"
#include "kova_audio/delay_estimator.hpp"
#include "kova_audio/sinc_resampler.hpp"

namespace kova_audio {

class OpusDecoderHandle;

// Frame markers of the FIFO; every real sample index lies above them.
inline constexpr std::int64_t kGapConcealment = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kIdleSilence = kGapConcealment + 1;
inline constexpr std::int64_t kUnderrunConcealment = kGapConcealment + 2;
inline constexpr std::int64_t kDecodeConcealment = kGapConcealment + 3;
inline constexpr std::int64_t kFirstRealIndex = kGapConcealment + 4;

// The value stored per index.
struct JitterPacket {
  SharedBytes payload;  // null for a silence placeholder
  std::uint32_t samples = 0;
  std::uint32_t capture_us = 0;
  bool is_red = false;
};

// Decoded audio waiting to be played.
struct Fifo {
  std::vector<float> samples;
  std::vector<std::int64_t> indices;
  std::uint64_t channels = 1;
  std::uint64_t cursor = 0;

  std::uint64_t frames() const { return indices.size(); }
  std::uint64_t after_cursor() const { return frames() - cursor; }
  // Appends whole frames; frame k gets index + k, or `index` itself when it is
  // a marker.
  void push(const float* data, std::size_t count, std::int64_t index);
  void push_zeros(std::size_t frames, std::int64_t index);
  // Fades the tail out before audio after it is thrown away.
  void fade_out();
  // Drops consumed frames once the cursor has passed 4096.
  void compact();
  void clear();
};

struct JitterStats {
  std::uint64_t frames_played = 0;
  std::uint64_t concealed = 0;
  std::uint64_t concealed_gap = 0;
  std::uint64_t concealed_underrun = 0;
  std::uint64_t concealed_decode = 0;
  std::uint64_t glitches = 0;
  std::uint64_t skipped_by_control = 0;
  std::uint64_t skipped_by_jumps = 0;
  std::uint64_t frames_stretched = 0;
  std::uint64_t late_packets = 0;
  std::uint64_t restored_from_red = 0;
  std::uint64_t spike_episodes = 0;
};

class JitterBuffer {
 public:
  JitterBuffer(PlayoutMode mode, std::uint16_t channels);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Takes one received audio datagram.
  void push_datagram(const kova_flow::Audio& datagram, Instant arrival);
  // Stores a packet under the buffer's rules; true when a new entry was stored.
  bool insert(std::int64_t index, JitterPacket packet);
  // One playout tick: control, then fills `out` (480 samples).
  void tick(Instant at, std::span<float> out);

  const JitterStats& stats() const { return stats_; }
  std::size_t stored_packets() const { return packets_.size(); }
  std::optional<std::int64_t> next_index() const { return next_; }
  std::optional<std::uint32_t> epoch() const { return epoch_; }
  double target_delay() const { return estimator_->target_delay(); }
  double current_delay() const { return current_delay_; }
  double drift() const { return estimator_->drift(); }
  double ratio() const { return ratio_; }
  std::uint8_t stretch_state() const { return stretch_state_; }
  double stretch_budget() const { return budget_; }
  const DelayEstimator& estimator() const { return *estimator_; }
  const Fifo& fifo() const { return fifo_; }

  // Exposed for the playout control's tests.
  void jitter_fill();
  // Compresses (true) or expands the next 720 buffered frames by one period;
  // the period cut or added, 0 when nothing was done.
  std::size_t wsola(bool compress);

 private:
  void reset_for_epoch();
  void conceal(std::size_t count, std::int64_t kind);
  void play_silence(std::int64_t n, std::int64_t end);
  void decode_into_fifo(std::int64_t n, const JitterPacket& packet);
  void jump(double seconds, std::optional<std::int64_t> exact_frames = std::nullopt);
  void control(std::size_t frames_per_tick, bool moved);
  void pull(std::span<float> out, std::size_t frames_per_tick);
  void take(std::size_t frames);
  std::int64_t resampler_latency() const;
  std::int64_t unwrap(std::uint32_t position);
  void hold_integrator(Instant until);
  bool wsola_possible() const;

  PlayoutMode mode_;
  std::uint64_t channels_;
  JitterStats stats_;
  std::unique_ptr<DelayEstimator> estimator_;
  std::unique_ptr<OpusDecoderHandle> decoder_;

  std::optional<std::int64_t> highest_;
  std::optional<std::int64_t> next_;
  Fifo fifo_;
  std::vector<float> scratch_;
  std::optional<std::uint32_t> epoch_;
  double current_delay_ = 0;
  std::map<std::int64_t, JitterPacket> packets_;
  std::uint64_t red_reach_ = 0;
  double now_ = 0;
  std::uint64_t conceal_run_ = 0;
  std::uint32_t last_frame_samples_ = 480;
  bool in_silence_ = false;
  bool fade_in_pending_ = true;

  // Playout control.
  Instant tick_time_{};
  std::optional<Instant> previous_tick_;
  double fast_error_ = 0;    // X
  double buffer_error_ = 0;  // P
  double slow_error_ = 0;    // U
  double integrator_ = 0;
  double ratio_ = 1.0;
  double applied_ratio_ = 1.0;
  bool saturated_ = false;
  std::uint8_t stretch_state_ = 0;  // 0 normal, 1 too much delay, 2 too little
  std::optional<Instant> over_since_;
  std::optional<Instant> under_since_;
  std::optional<Instant> hold_until_;
  double budget_ = 0;
  std::unique_ptr<SincResampler> resampler_;
  std::vector<float> resampled_;
  std::size_t resampled_read_ = 0;
  std::uint64_t output_conceal_run_ = 0;
  std::vector<float> take_buffer_;
};

}  // namespace kova_audio
