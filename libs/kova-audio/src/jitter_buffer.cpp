/*
 * Stores datagrams by stream position and turns them into a FIFO of PCM frames on demand. Arriving
 * packets are unwrapped to 64-bit positions, timed by the delay estimator and put in a map
 * together with their redundant copies. Filling the FIFO then takes the packet at next_, or covers
 * its absence with silence, concealment or a skip. next_ is the next stream position to produce,
 * and it is unset until playout starts. Each FIFO frame carries its position or a marker for
 * made-up audio, which the playout side uses to measure delay and count losses.
 */
#include "kova_audio/jitter_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "kova_audio/opus_codec.hpp"

namespace kova_audio {
namespace {

constexpr std::size_t kMapLimit = 512;
constexpr std::int64_t kAheadLimit = 96'000;  // 2 s
// 80 ms, which bounds how much redundancy can add to the target delay.
constexpr std::uint64_t kRedReachLimit = 3840;
constexpr std::size_t kPiece = 120;  // 2.5 ms, the codec's smallest frame
constexpr int kScratchFrames = 960;
constexpr std::uint64_t kFadeAfter = 1920;    // 40 ms of concealment
constexpr std::uint64_t kFadeLength = 480;    // faded out over 10 ms
constexpr std::uint64_t kZerosAfter = 2400;   // 50 ms: concealment gives up
constexpr std::uint64_t kCompactAfter = 4096;

}  // namespace

// ---- Fifo -------------------------------------------------------------

void Fifo::push(const float* data, std::size_t count, std::int64_t index) {
  const std::size_t frames = count / channels;
  samples.insert(samples.end(), data, data + frames * channels);
  for (std::size_t k = 0; k < frames; ++k) {
    // Real positions count up frame by frame. Values below kFirstRealIndex are markers and are
    // repeated unchanged for each frame.
    indices.push_back(index >= kFirstRealIndex ? index + static_cast<std::int64_t>(k) : index);
  }
}

void Fifo::push_zeros(std::size_t frames, std::int64_t index) {
  samples.insert(samples.end(), frames * channels, 0.0f);
  for (std::size_t k = 0; k < frames; ++k) {
    indices.push_back(index >= kFirstRealIndex ? index + static_cast<std::int64_t>(k) : index);
  }
}

void Fifo::fade_out() {
  const std::uint64_t f = frames();
  // Fades the last 120 frames but leaves the first two unread ones untouched, so a nearly empty
  // FIFO gets a shorter fade or none. The comparison with kPiece keeps the unsigned subtraction
  // from wrapping.
  const std::uint64_t s = std::max(f >= kPiece ? f - kPiece : 0, cursor + 2);
  if (s >= f) return;
  const std::uint64_t c = f - s;
  for (std::uint64_t i = 0; i < c; ++i) {
    const auto g = static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                           static_cast<double>(c)));
    for (std::uint64_t ch = 0; ch < channels; ++ch) samples[(s + i) * channels + ch] *= g;
  }
}

void Fifo::compact() {
  // Erasing shifts the whole vector, so it waits until more than 4096 frames have been read. Frame
  // numbers taken before this call are invalid afterwards.
  if (cursor <= kCompactAfter) return;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cursor * channels));
  indices.erase(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(cursor));
  cursor = 0;
}

void Fifo::clear() {
  samples.clear();
  indices.clear();
  cursor = 0;
}

// ---- JitterBuffer: storing ---------------------------------------------

JitterBuffer::JitterBuffer(PlayoutMode mode, std::uint16_t channels)
    : mode_(mode), channels_(std::clamp<std::uint16_t>(channels, 1, 2)) {
  resampler_ = std::make_unique<SincResampler>(channels_);
  reset_for_epoch();
}

JitterBuffer::~JitterBuffer() = default;

// Returns all stream state to the start, including the estimator and decoder, because positions
// and timing of one epoch mean nothing in the next. stats_ is left out, so its counters run on
// across epochs.
void JitterBuffer::reset_for_epoch() {
  estimator_ = std::make_unique<DelayEstimator>(mode_);
  decoder_.reset();
  highest_.reset();
  next_.reset();
  fifo_ = Fifo{};
  fifo_.channels = channels_;
  scratch_.assign(static_cast<std::size_t>(kScratchFrames) * channels_, 0.0f);
  epoch_.reset();
  current_delay_ = 0;
  packets_.clear();
  red_reach_ = 0;
  now_ = 0;
  conceal_run_ = 0;
  last_frame_samples_ = 480;
  in_silence_ = false;
  fade_in_pending_ = true;

  tick_time_ = Instant{};
  previous_tick_.reset();
  fast_error_ = buffer_error_ = slow_error_ = 0;
  integrator_ = 0;
  ratio_ = applied_ratio_ = 1.0;
  saturated_ = false;
  stretch_state_ = 0;
  over_since_.reset();
  under_since_.reset();
  hold_until_.reset();
  budget_ = 0;
  resampler_->reset();
  resampled_.clear();
  resampled_read_ = 0;
  output_conceal_run_ = 0;
}

std::int64_t JitterBuffer::unwrap(std::uint32_t position) {
  if (!highest_) return position;
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*highest_));
  // The signed 32-bit difference picks the nearest match. With highest_ at 0xFFFFFF00, position
  // 0x100 is 0x200 ahead and becomes 0x100000100. This holds while positions stay within 2^31
  // frames of highest_.
  return *highest_ + static_cast<std::int32_t>(position - low);
}

void JitterBuffer::push_datagram(const kova_flow::Audio& d, Instant arrival) {
  if (epoch_) {
    // Signed difference, so the comparison survives a wrap of the epoch counter. Datagrams from an
    // older epoch are dropped, and a newer one restarts the buffer.
    const auto diff = static_cast<std::int32_t>(d.epoch - *epoch_);
    if (diff < 0) return;
    if (diff > 0) reset_for_epoch();
  } else {
    reset_for_epoch();
  }
  epoch_ = d.epoch;

  const std::int64_t index = unwrap(d.sample_pos);
  if (!highest_ || index > *highest_) highest_ = index;

  // Taken after the possible reset, so that both readings come from the same estimator.
  const std::uint64_t episodes_before = estimator_->episode_count();
  estimator_->record_arrival(arrival, index);
  stats_.spike_episodes += estimator_->episode_count() - episodes_before;

  std::array<std::int64_t, 2> red_index{};
  for (std::size_t i = 0; i < d.red_count && i < 2; ++i) red_index[i] = unwrap(d.red[i].sample_pos);

  const bool silence = (d.flags & kova_flow::datagram_flags::kAudioSilence) != 0;
  if (!silence) {
    std::int64_t reach = 0;
    for (std::size_t i = 0; i < d.red_count && i < 2; ++i) reach = std::max(reach, index - red_index[i]);
    // Distance back to the oldest redundant copy. Two copies of 20 ms frames reach 1920 frames, or
    // 40 ms.
    red_reach_ = static_cast<std::uint64_t>(std::clamp<std::int64_t>(reach, 0, kRedReachLimit));
    last_frame_samples_ = static_cast<std::uint32_t>(d.duration_ms) * 48;
  }

  JitterPacket primary;
  // A null payload is what marks silence for the filling code below.
  if (!silence) primary.payload = std::make_shared<const std::vector<std::uint8_t>>(d.payload.begin(), d.payload.end());
  primary.samples = static_cast<std::uint32_t>(d.duration_ms) * 48;
  primary.capture_us = d.capture_us;
  insert(index, std::move(primary));

  for (std::size_t i = 0; i < d.red_count && i < 2; ++i) {
    const auto& block = d.red[i];
    JitterPacket copy;
    copy.payload = std::make_shared<const std::vector<std::uint8_t>>(block.data.begin(), block.data.end());
    copy.samples = static_cast<std::uint32_t>(block.duration_ms) * 48;
    // 48 frames last 1000 microseconds, so a copy 960 frames back was captured 20000 microseconds
    // earlier.
    copy.capture_us = d.capture_us - static_cast<std::uint32_t>((index - red_index[i]) * 1000 / 48);
    copy.is_red = true;
    insert(red_index[i], std::move(copy));
  }
}

bool JitterBuffer::insert(std::int64_t index, JitterPacket packet) {
  if (next_) {
    const std::int64_t n = *next_;
    // Late means that even the packet's last frame is behind next_. At n = 1920, a 960-frame
    // packet at 960 ends exactly there and is refused.
    if (n >= index + static_cast<std::int64_t>(packet.samples)) {
      if (!packet.is_red) ++stats_.late_packets;
      return false;
    }
    if (index - n > kAheadLimit) {
      if (!packets_.empty() || packet.is_red) return false;
      // The sender has moved on far ahead (a restart without a new epoch):
      // start over from this packet rather than conceal seconds of audio.
      stats_.skipped_by_jumps += static_cast<std::uint64_t>(index - n);
      next_.reset();
      fade_in_pending_ = true;
      packets_.emplace(index, std::move(packet));
      return true;
    }
  }
  auto it = packets_.find(index);
  if (it != packets_.end()) {
    // The original replaces a redundant copy of the same position; otherwise the first one stored
    // stays.
    if (it->second.is_red && !packet.is_red) {
      it->second = std::move(packet);
      return true;
    }
    return false;
  }
  if (packets_.size() >= kMapLimit) return false;
  if (packet.is_red) ++stats_.restored_from_red;
  packets_.emplace(index, std::move(packet));
  return true;
}

// ---- JitterBuffer: filling the FIFO -----------------------------------

void JitterBuffer::jitter_fill() {
  // Each call makes one step: it appends frames, moves next_, or both. Some steps append nothing,
  // so callers loop until the FIFO holds enough. Before playout starts it yields idle silence.
  if (!next_) {
    fifo_.push_zeros(kPiece, kIdleSilence);
    return;
  }
  const std::int64_t n = *next_;
  if (auto it = packets_.find(n); it != packets_.end()) {
    JitterPacket packet = std::move(it->second);
    packets_.erase(it);
    if (!packet.payload) {
      play_silence(n, n + packet.samples);
    } else {
      decode_into_fifo(n, packet);
    }
    return;
  }
  // A silent packet may start before n and still cover it, for example after a jump into its
  // middle.
  auto after = packets_.lower_bound(n);
  if (after != packets_.begin()) {
    const auto& [before_index, before] = *std::prev(after);
    const std::int64_t end = before_index + static_cast<std::int64_t>(before.samples);
    if (!before.payload && end > n) {
      play_silence(n, end);
      return;
    }
  }
  if (after == packets_.end()) {
    if (in_silence_) {
      fifo_.push_zeros(kPiece, kIdleSilence);
    } else {
      // next_ stays put, so a packet for this position can still be played when it arrives, at the
      // price of a longer delay.
      conceal(kPiece, kUnderrunConcealment);
      hold_integrator(tick_time_ + std::chrono::seconds(2));
    }
    return;
  }
  const std::int64_t u = after->first;
  const std::int64_t g = u - n;
  if (g <= 2 * static_cast<std::int64_t>(last_frame_samples_)) {
    // Small holes are concealed in stream time, one frame length at a time. With 960-frame
    // packets, a hole of 1920 takes two calls. The length is rounded down to whole 2.5 ms pieces.
    std::int64_t c = std::min<std::int64_t>(last_frame_samples_, g);
    c -= c % static_cast<std::int64_t>(kPiece);
    if (c > 0) {
      conceal(static_cast<std::size_t>(c), kGapConcealment);
      next_ = n + c;
    } else {
      next_ = u;  // a hole shorter than one piece is not worth concealing
    }
    return;
  }
  // For a larger hole, works out the delay the packet at u would have if it followed the queued
  // frames. Once that reaches the target, less 2 ms, the hole is skipped; until then filler is
  // played and next_ waits.
  const auto base = estimator_->base_offset(now_);
  if (base && now_ + static_cast<double>(fifo_.after_cursor()) / 48000.0 - static_cast<double>(u) / 48000.0 - *base >=
                  estimator_->target_delay() - 0.002) {
    stats_.skipped_by_jumps += static_cast<std::uint64_t>(g);
    next_ = u;
    fade_in_pending_ = true;
    return;
  }
  if (in_silence_) {
    fifo_.push_zeros(kPiece, kIdleSilence);
  } else {
    conceal(kPiece, kGapConcealment);
  }
}

void JitterBuffer::decode_into_fifo(std::int64_t n, const JitterPacket& packet) {
  if (!decoder_) decoder_ = OpusDecoderHandle::create(static_cast<int>(channels_));
  int m = -1;
  if (decoder_ && packet.payload && !packet.payload->empty()) {
    m = decoder_->decode(*packet.payload, scratch_.data(), kScratchFrames);
  }
  if (m <= 0) {
    // A failed decode still moves past the packet, by at least one piece, so the same position is
    // not tried again.
    const std::size_t count = std::max<std::size_t>(packet.samples, kPiece);
    conceal(count, kDecodeConcealment);
    next_ = n + static_cast<std::int64_t>(count);
    return;
  }
  const auto frames = static_cast<std::size_t>(m);
  if (fade_in_pending_) {
    for (std::size_t i = 0; i < std::min(frames, kPiece); ++i) {
      // Raised-cosine gain over the first 2.5 ms, which avoids a click after silence, a jump or
      // long concealment.
      const auto g = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                             static_cast<double>(kPiece)));
      for (std::uint64_t c = 0; c < channels_; ++c) scratch_[i * channels_ + c] *= g;
    }
    fade_in_pending_ = false;
  }
  fifo_.push(scratch_.data(), frames * channels_, n);
  // Advances by the frames actually decoded, not by the duration the datagram claimed.
  next_ = n + m;
  conceal_run_ = 0;
  in_silence_ = false;
}

void JitterBuffer::play_silence(std::int64_t n, std::int64_t end) {
  auto after = packets_.upper_bound(n);
  const std::int64_t limit = after != packets_.end() ? std::min(end, after->first) : end;
  // At most 10 ms per call and no further than the next stored packet, so audio that arrives
  // meanwhile can cut the silence short. The lower bound of 1 guarantees progress.
  const std::int64_t d = std::clamp<std::int64_t>(limit - n, 1, 480);
  fifo_.push_zeros(static_cast<std::size_t>(d), n);
  next_ = n + d;
  if (n + d < end) {
    // The rest goes back into the map as a silent packet: 960 frames at position 0 leave 480 at
    // position 480.
    packets_.emplace(n + d, JitterPacket{nullptr, static_cast<std::uint32_t>(end - n - d), 0, false});
  }
  in_silence_ = true;
  fade_in_pending_ = true;
  conceal_run_ = 0;
}

// Leaves next_ alone; the caller decides whether concealment uses up stream time.
void JitterBuffer::conceal(std::size_t count, std::int64_t kind) {
  std::vector<float> frames(count * channels_, 0.0f);
  const std::uint64_t run = conceal_run_;
  // From 2400 frames on, the fade below has reached zero, so the decoder is not asked any more.
  if (run < kZerosAfter) {
    if (!decoder_) decoder_ = OpusDecoderHandle::create(static_cast<int>(channels_));
    if (decoder_) {
      std::size_t done = 0;
      while (done < count) {
        const std::size_t chunk = std::min<std::size_t>(count - done, kScratchFrames);
        float* dst = frames.data() + done * channels_;
        const int got = decoder_->decode({}, dst, static_cast<int>(chunk));
        if (got != static_cast<int>(chunk)) std::fill(dst, dst + chunk * channels_, 0.0f);
        done += chunk;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // frame run + i of the run: full until 1920, then down by 1/480 a frame
    const double past = static_cast<double>(run + i) - static_cast<double>(kFadeAfter);
    // Run frame 2160 is 240 past the fade's start and gets a gain of 0.5.
    const auto g = static_cast<float>(std::clamp(1.0 - std::max(past, 0.0) / kFadeLength, 0.0, 1.0));
    for (std::uint64_t c = 0; c < channels_; ++c) frames[i * channels_ + c] *= g;
  }
  conceal_run_ += count;
  if (conceal_run_ > kFadeAfter) fade_in_pending_ = true;
  fifo_.push(frames.data(), frames.size(), kind);
}

void JitterBuffer::hold_integrator(Instant until) {
  // A hold can be extended but not shortened.
  if (!hold_until_ || *hold_until_ < until) hold_until_ = until;
}

}  // namespace kova_audio
