// Opus sender of one outgoing audio stream.
//
// Frames interleaved 48 kHz float PCM, suppresses long silence (one short
// silence packet per 200 ms instead of frames), encodes, and attaches up to
// two redundant copies of earlier frames. The network updates adapt the
// redundancy, the codec's loss setting and, for system audio on a thin link,
// the frame duration and bitrate. It never sends: the caller queues what it
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kova_audio/audio_packet.hpp"
#include "kova_rt/expected.hpp"

namespace kova_audio {

class OpusEncoderHandle;

struct AudioSenderConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate = 96000;
  std::uint16_t channels = 2;
  std::uint8_t stream = 0;
  std::uint8_t frame_ms = 10;
  bool voice = false;
};

enum class AudioSenderError : std::uint8_t { UnsupportedFormat, EncoderFailed };
std::string_view error_text(AudioSenderError e);

class AudioSender {
 public:
  ~AudioSender();
  AudioSender(AudioSender&&) noexcept;
  AudioSender& operator=(AudioSender&&) noexcept;

  // Frames every whole frame now available; the rest stays pending.
  std::vector<AudioPacket> send_audio_packet(std::span<const float> samples, std::uint64_t capture_us);
  // One network update: the audio's share of the target rate and the loss ratio.
  void update_loss_peak(std::uint32_t audio_budget_bps, float loss);
  // Reach of the second redundant copy, from the longest loss burst if any.
  void set_red_depth(std::optional<std::chrono::microseconds> loss_burst);
  // Empties the redundancy history.
  void clear_history() { history_.clear(); }
  // Samples of encoder delay the receiver skips.
  std::uint32_t pre_skip() const { return config_.voice ? 312 : 120; }

  void set_epoch(std::uint32_t epoch) { epoch_ = epoch; }
  std::uint32_t epoch() const { return epoch_; }
  unsigned red_level() const { return red_level_; }
  unsigned red_depth() const { return red_depth_; }
  std::uint8_t current_frame_ms() const { return current_frame_ms_; }
  std::uint32_t current_bitrate() const { return current_bitrate_; }
  int packet_loss_perc() const { return packet_loss_perc_; }

 private:
  friend std::expected<AudioSender, AudioSenderError> opus_encoder_new(const AudioSenderConfig& config);
  AudioSender(const AudioSenderConfig& config, std::unique_ptr<OpusEncoderHandle> encoder);
  void set_bitrate(std::uint32_t bitrate);
  float updates_in_five_seconds() const;

  std::unique_ptr<OpusEncoderHandle> encoder_;
  std::vector<std::uint8_t> out_;
  std::vector<float> pending_;
  std::deque<RedBlock> history_;  // newest at the front
  AudioSenderConfig config_;
  std::uint64_t next_capture_us_ = 0;
  unsigned red_level_ = 1;
  unsigned red_depth_ = 4;
  std::uint32_t counter_ = 0;
  std::uint32_t sample_pos_ = 0;
  std::uint32_t epoch_ = 1;
  std::uint32_t silent_ms_ = 0;
  float loss_peak_ = 0;
  std::uint32_t level_down_count_ = 0;
  std::uint32_t low_rate_count_ = 0;
  bool has_burst_ = false;
  std::uint8_t current_frame_ms_;
  std::uint32_t current_bitrate_;
  int packet_loss_perc_ = 0;
  std::optional<std::uint32_t> silence_marker_;
};

// Validates the configuration and builds the sender.
std::expected<AudioSender, AudioSenderError> opus_encoder_new(const AudioSenderConfig& config);

}  // namespace kova_audio
