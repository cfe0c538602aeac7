/*
 * Cuts incoming PCM into frames and turns each into an encoded packet, a silence marker or
 * nothing. Sample positions advance for each frame whatever becomes of it, so gaps stay visible in
 * the positions. Encoded frames enter a short history, from which later packets take their
 * redundant copies. The update methods change redundancy, frame duration and bitrate between
 * calls, and the framing loop reads those settings afresh for each frame.
 */
#include "kova_audio/audio_sender.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kova_audio/opus_codec.hpp"

namespace kova_audio {
namespace {

constexpr std::size_t kMaxOpusPacket = 1275;
constexpr float kSilenceLevel = 0.0001f;
constexpr std::uint32_t kHangoverMs = 200;
constexpr std::uint32_t kSilenceRepeatSamples = 9600;
constexpr std::uint8_t kSilenceDurationMs = 200;
constexpr std::uint32_t kLowRateBudget = 200'000;
constexpr std::uint32_t kVeryLowRateBudget = 150'000;

}  // namespace

std::string_view error_text(AudioSenderError e) {
  switch (e) {
    case AudioSenderError::UnsupportedFormat: return "unsupported format";
    case AudioSenderError::EncoderFailed: return "encoder failed";
  }
  // Reached for a value outside the enum, which the switch doesn't cover.
  return "unsupported format";
}

std::expected<AudioSender, AudioSenderError> opus_encoder_new(const AudioSenderConfig& config) {
  if (config.sample_rate != 48000 || (config.channels != 1 && config.channels != 2) ||
      (config.frame_ms != 10 && config.frame_ms != 20)) {
    return std::unexpected(AudioSenderError::UnsupportedFormat);
  }
  auto encoder = OpusEncoderHandle::create({config.channels, config.voice, config.bitrate, 9});
  if (!encoder) return std::unexpected(AudioSenderError::EncoderFailed);
  return AudioSender(config, std::move(encoder));
}

AudioSender::AudioSender(const AudioSenderConfig& config, std::unique_ptr<OpusEncoderHandle> encoder)
    : encoder_(std::move(encoder)),
      out_(kMaxOpusPacket),
      config_(config),
      current_frame_ms_(config.frame_ms),
      current_bitrate_(config.bitrate) {}

// Defined here, where OpusEncoderHandle is a complete type; the header just declares it, and
// unique_ptr needs the full type to delete it.
AudioSender::~AudioSender() = default;
AudioSender::AudioSender(AudioSender&&) noexcept = default;
AudioSender& AudioSender::operator=(AudioSender&&) noexcept = default;

void AudioSender::set_bitrate(std::uint32_t bitrate) {
  current_bitrate_ = bitrate;
  encoder_->set_bitrate(bitrate);
}

std::vector<AudioPacket> AudioSender::send_audio_packet(std::span<const float> samples, std::uint64_t capture_us) {
  std::vector<AudioPacket> packets;
  // With samples left over, the running capture time already belongs to the oldest of them, so the
  // new time is taken just when nothing is pending.
  if (pending_.empty()) next_capture_us_ = capture_us;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t channels = config_.channels;
  std::size_t offset = 0;
  while (true) {
    const std::size_t per_channel = static_cast<std::size_t>(current_frame_ms_) * 48;
    const std::size_t frame_samples = per_channel * channels;
    if (pending_.size() - offset < frame_samples) break;
    const float* frame = pending_.data() + offset;
    offset += frame_samples;

    const std::uint64_t frame_capture = next_capture_us_;
    // A 10 ms frame has 480 samples per channel, which gives 10,000 µs.
    next_capture_us_ += per_channel * 1'000'000 / 48000;
    const auto capture32 = static_cast<std::uint32_t>(frame_capture);
    const std::uint32_t position = sample_pos_;
    sample_pos_ += static_cast<std::uint32_t>(per_channel);

    const bool silent =
        std::all_of(frame, frame + frame_samples, [](float v) { return std::abs(v) < kSilenceLevel; });
    if (!silent) {
      silent_ms_ = 0;
      silence_marker_.reset();
    } else {
      // Saturates instead of wrapping, since a wrap to a small number would restart the hangover
      // in the middle of a long silence.
      silent_ms_ = silent_ms_ + current_frame_ms_ < silent_ms_ ? std::numeric_limits<std::uint32_t>::max()
                                                                : silent_ms_ + current_frame_ms_;
      // At 10 ms, 20 silent frames are still encoded; the 21st makes 210 ms and yields the first
      // silence packet.
      if (silent_ms_ > kHangoverMs) {
        history_.clear();
        // The unsigned difference stays right when sample positions wrap. A marker at 4800 is
        // followed by one at 14400, 200 ms later.
        if (!silence_marker_ || position - *silence_marker_ >= kSilenceRepeatSamples) {
          AudioPacket p;
          p.payload = std::make_shared<const std::vector<std::uint8_t>>();
          p.counter = counter_++;
          p.sample_pos = position;
          p.epoch = epoch_;
          p.capture_us = capture32;
          p.stream = config_.stream;
          p.flags = kova_flow::datagram_flags::kAudioSilence;
          p.duration_ms = kSilenceDurationMs;
          packets.push_back(std::move(p));
          silence_marker_ = position;
        }
        continue;
      }
    }

    const int len = encoder_->encode(frame, static_cast<int>(per_channel), out_);
    // The packet counter has not moved yet, so a dropped frame leaves a gap in positions but none
    // in counters.
    if (len <= 0) continue;  // dropped; positions have already advanced

    AudioPacket p;
    p.payload = std::make_shared<const std::vector<std::uint8_t>>(out_.begin(), out_.begin() + len);
    p.counter = counter_++;
    p.sample_pos = position;
    p.epoch = epoch_;
    p.capture_us = capture32;
    p.stream = config_.stream;
    p.flags = config_.voice ? kova_flow::datagram_flags::kAudioVoice : 0;
    p.duration_ms = current_frame_ms_;
    // Counts back from the current frame, which isn't in the history yet: k = 1 is the frame
    // before it. A k beyond the history adds nothing.
    auto back = [&](std::size_t k) {
      if (k >= 1 && k <= history_.size()) p.red.push_back(history_[k - 1]);
    };
    if (red_level_ == 1) {
      back(1);
    } else if (red_level_ >= 2) {
      back(1);
      back(has_burst_ ? red_depth_ : 2);
    }
    history_.push_front(RedBlock{p.counter, p.sample_pos, p.duration_ms, p.payload});
    // Holds 80 ms, or 8 frames at 10 ms and 4 at 20 ms, which covers the largest depth
    // set_red_depth allows at that duration.
    const std::size_t keep = std::max<std::size_t>(80 / current_frame_ms_, 4);
    while (history_.size() > keep) history_.pop_back();
    packets.push_back(std::move(p));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
  return packets;
}

// Assumes one update per frame: 500 at 10 ms, 250 at 20 ms.
float AudioSender::updates_in_five_seconds() const { return 5000.0f / static_cast<float>(current_frame_ms_); }

void AudioSender::update_loss_peak(std::uint32_t audio_budget_bps, float loss) {
  const float d = updates_in_five_seconds();
  // Takes a higher loss at once and lets an old peak halve over d updates: 0.08 falls to 0.04
  // after 500 calls at 10 ms.
  loss_peak_ = std::max(loss, loss_peak_ * std::exp2(-1.0f / d));

  unsigned wanted = 0;
  if (config_.voice) {
    wanted = loss_peak_ > 0.02f ? 1 : 0;
  } else {
    wanted = loss_peak_ < 0.005f ? 0 : loss_peak_ < 0.05f ? 1 : 2;
  }
  // Redundancy rises at once, and any update that wants the present level or more restarts the
  // countdown.
  if (wanted >= red_level_) {
    red_level_ = wanted;
    level_down_count_ = 0;
  } else if (static_cast<float>(++level_down_count_) >= d) {
    // Redundancy comes down only after five seconds of calm.
    red_level_ = wanted;
    level_down_count_ = 0;
  }

  if (config_.voice) {
    packet_loss_perc_ = std::clamp(static_cast<int>(loss * 100.0f), 0, 100);
    encoder_->set_packet_loss_perc(packet_loss_perc_);
    // Voice stops here, so its frame duration and bitrate stay as configured.
    return;
  }
  if (audio_budget_bps >= kLowRateBudget) {
    low_rate_count_ = 0;
    current_frame_ms_ = config_.frame_ms;
    set_bitrate(config_.bitrate);
    return;
  }
  if (low_rate_count_ < std::numeric_limits<std::uint32_t>::max()) ++low_rate_count_;
  // A thin budget must last about five seconds before quality drops, while a single update at
  // 200,000 or more restores the configured values at once.
  if (static_cast<float>(low_rate_count_) < d) {
    current_frame_ms_ = config_.frame_ms;
    set_bitrate(config_.bitrate);
  } else {
    current_frame_ms_ = 20;
    set_bitrate(audio_budget_bps < kVeryLowRateBudget ? 32'000 : 64'000);
  }
}

void AudioSender::set_red_depth(std::optional<std::chrono::microseconds> loss_burst) {
  has_burst_ = loss_burst.has_value();
  // A known burst raises system audio to two copies without waiting for the loss peak.
  if (has_burst_ && !config_.voice) {
    red_level_ = 2;
    level_down_count_ = 0;
  }
  const unsigned frame = std::max<unsigned>(current_frame_ms_, 1);
  const unsigned c = 80 / frame;
  unsigned n = 4;
  if (loss_burst) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*loss_burst).count();
    // One frame more than the burst spans, so the copy travels outside it. At 10 ms a 50 ms burst
    // gives 6, within the limits 4 to 8; at 20 ms both limits are 4.
    n = static_cast<unsigned>(std::max<std::int64_t>(ms, 0)) / frame + 1;
  }
  red_depth_ = std::clamp(n, std::min(c, 4u), std::max(c, 1u));
}

}  // namespace kova_audio
