// Small rules of the encoder's per-frame state, kept apart so each can be
// checked on its own: strictly increasing presentation times, the map of
// long-term reference frames to their acknowledgement tokens, the back-off
// between session renewals, and the bitrate written to a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace kova_host_macos::encode {

// Presentation times strictly increase: a capture time not above the last
// one used becomes last + 1 µs.
class PresentationClock {
 public:
  std::int64_t next(std::int64_t capture_us) {
    if (last_ && capture_us <= *last_) capture_us = *last_ + 1;
    last_ = capture_us;
    return capture_us;
  }

 private:
  std::optional<std::int64_t> last_;
};

// Frame number → acknowledgement token of the frames the session marked as
// long-term references; the 32 newest are kept.
class LtrMap {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  void insert(std::uint32_t frame, std::uint64_t token) {
    map_[frame] = token;
    while (map_.size() > kMaxEntries) map_.erase(map_.begin());
  }
  std::optional<std::uint64_t> token(std::uint32_t frame) const {
    const auto it = map_.find(frame);
    return it == map_.end() ? std::nullopt : std::optional(it->second);
  }
  void clear() { map_.clear(); }
  std::size_t size() const { return map_.size(); }

 private:
  std::map<std::uint32_t, std::uint64_t> map_;
};

// How long after the last renewal the next may come: 0.25 s with no
// renewal in a row yet, then 1, 2, 4, 8 and at most 16 s.
[[nodiscard]] std::chrono::milliseconds renewal_wait(std::uint32_t recoveries_in_row);

// The AverageBitRate written to a session: the target, raised to the floor
// of the session size at `fps`.
[[nodiscard]] std::uint64_t session_bitrate(std::uint64_t target, std::uint32_t width, std::uint32_t height,
                                            std::uint32_t fps);

// Copies a synthetic BGRA frame into a picture buffer of at least its size,
// width × 4 bytes per row. The source must hold the frame: rows of at least
// width × 4 bytes and width × 4 + (height − 1) × stride bytes in all (a
// frame of height 0 needs only one row); else the codec error text.
[[nodiscard]] std::optional<std::string> copy_bgra_frame(std::span<const std::uint8_t> src, std::uint32_t src_stride,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint8_t* dst, std::size_t dst_stride);

}  // namespace kova_host_macos::encode
