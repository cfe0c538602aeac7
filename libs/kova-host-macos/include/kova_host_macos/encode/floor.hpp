// Bitrate floor and capture size.
//
// A viewer's bitrate can be too low for a display's full resolution; the
// capture then runs at a smaller size instead of starving the encoder. This
// module holds the floor of a size, the five scale levels, the viewer's
// maximum-size fit and the controller run after every encode call, which
// steps the level down under pressure (target below the floor, or a strained
// encoder) and back up, one level at a time after a hold, when the target
// allows. Time comes in from the caller, so tests drive it by hand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kova_host_macos::capture {
class StreamControl;
}

namespace kova_host_macos::encode::floor {

using Clock = std::chrono::steady_clock;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr int kLevels = 5;

// max(150000, w·h·0.3·sqrt(clamp(fps, 1, 120) / 30)) bit/s; saturates at the
// u32 maximum for sizes no display has.
[[nodiscard]] std::uint32_t bitrate_floor(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// The capture size at `level` (0..4) of a native size.
[[nodiscard]] Size level_size(Size native, int level);

// The display size (each side at least 2) fitted into the viewer's maximum;
// a maximum with a zero side, or one the display already fits, changes
// nothing but the evening of the sides.
[[nodiscard]] Size fit_max_size(Size display, std::optional<Size> max);

// One video capture's floor state. Not thread-safe: the owner holds its lock.
class FloorState {
 public:
  // Asks the running stream for a capture size; answers whether it changed.
  using SetSize = std::function<bool(Size)>;

  explicit FloorState(Size native) : native_(native) {}

  // A size change the controller asked for and the stream made.
  struct Applied {
    Size size;
    int level = 0;
    bool strained = false;
  };

  // Runs after every encode call: `frame_bytes` is the encoded frame's size,
  // none when the call gave no frame. Returns the size applied, if any.
  std::optional<Applied> on_encode(Clock::time_point now, std::optional<std::uint64_t> frame_bytes,
                                   std::uint32_t target_bps, std::uint32_t fps);

  // Stores a new native size (the display fitted into the viewer's maximum)
  // and asks the stream for the current level's size of it. Returns that
  // size when the stream changed.
  std::optional<Size> set_native(Size native);

  // The stream's live settings; without them the controller only measures.
  void set_stream(SetSize set_size) { set_size_ = std::move(set_size); }

  int level() const { return level_; }
  Size native() const { return native_; }
  Clock::duration hold() const { return hold_; }
  bool strained() const { return strained_; }

 private:
  struct Estimate {
    double bps = 0;
    std::optional<Clock::time_point> at;
  };

  void reset_window();
  bool apply(Size size);
  double estimate_at(int level, Clock::time_point now) const;

  // Measurement window.
  std::optional<Clock::time_point> window_start_;
  std::optional<Clock::time_point> last_call_;
  std::uint64_t bytes_ = 0;
  std::uint32_t calls_ = 0;
  std::uint32_t calls_without_frame_ = 0;
  bool last_window_had_frame_ = false;
  double last_estimate_ = 0;
  bool strained_ = false;

  std::optional<Clock::time_point> strained_since_;
  std::optional<Clock::time_point> up_candidate_since_;
  std::optional<Clock::time_point> last_step_up_;
  Size native_;
  int level_ = 0;
  std::array<Estimate, kLevels> estimates_{};
  Clock::duration hold_ = std::chrono::seconds(5);
  SetSize set_size_;
};

// The running stream's live settings as the controller's size setter.
[[nodiscard]] FloorState::SetSize stream_size_setter(std::shared_ptr<capture::StreamControl> control);

}  // namespace kova_host_macos::encode::floor
