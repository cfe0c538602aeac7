/*
 * Picks the size of the encoded picture to suit the bitrate, stepping through a table of fractions
 * of the native size. on_encode() takes a report for each encode call, measures the output in
 * windows of at least a second, then decides whether the level moves. Two seconds of pressure lead
 * to a step down, a sustained surplus to a step up; both reach the size setter through apply(),
 * which starts a fresh window. set_native() keeps the level and recomputes its size. Nothing here
 * locks, so calls on one state must not overlap.
 */
#include "kova_host_macos/encode/floor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kova_host_macos/capture/capture.hpp"

namespace kova_host_macos::encode::floor {

namespace {

using std::chrono::seconds;

// Stored as 32-bit floats and widened, as the sizes have always been made.
constexpr std::array<float, kLevels> kScale = {1.0f, 0.75f, 0.5f, 0.35f, 0.25f};

// Clearing the lowest bit rounds down to even: 1081 gives 1080, while 1 would give 0 and is raised
// to 2.
std::uint32_t even_at_least_2(std::uint32_t v) { return std::max<std::uint32_t>(v & ~1u, 2); }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double area(Size s) { return static_cast<double>(s.width) * static_cast<double>(s.height); }

}  // namespace

// The floor grows with the pixel count and the square root of the frame rate: 1920×1080 needs
// 622,080 bit/s at 30 fps and twice that at 120. A rate of 0 counts as 1.
std::uint32_t bitrate_floor(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  const double rate = static_cast<double>(std::clamp<std::uint32_t>(fps, 1, 120));
  const double v = static_cast<double>(width) * static_cast<double>(height) * 0.3 * std::sqrt(rate / 30.0);
  const double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // Converting a double outside the 32-bit range is undefined in C++, so huge sizes saturate here.
  const std::uint32_t floor = v >= max ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
  return std::max<std::uint32_t>(150000, floor);
}

Size level_size(Size native, int level) {
  if (level <= 0) return {even_at_least_2(std::max<std::uint32_t>(native.width, 2)),
                          even_at_least_2(std::max<std::uint32_t>(native.height, 2))};
  const double f = static_cast<double>(kScale[static_cast<std::size_t>(std::min(level, kLevels - 1))]);
  auto side = [f](std::uint32_t s) {
    // Halving, rounding and doubling yields the nearest even side: 1080 at level 3 halves to about
    // 189 and gives 378.
    const double v = 2.0 * std::round(static_cast<double>(s) * f * 0.5);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(v), 2);
  };
  return {side(native.width), side(native.height)};
}

Size fit_max_size(Size display, std::optional<Size> max) {
  const std::uint64_t w = std::max<std::uint32_t>(display.width, 2);
  const std::uint64_t h = std::max<std::uint32_t>(display.height, 2);
  std::uint64_t fw = w;
  std::uint64_t fh = h;
  if (max && max->width != 0 && max->height != 0 && (max->width < w || max->height < h)) {
    const std::uint64_t mw = max->width;
    const std::uint64_t mh = max->height;
    // Cross-multiplied aspect ratios show which side binds. For 2560×1600 within 1920×1080,
    // 2,764,800 < 3,072,000, so the height binds and the result is 1728×1080. The products need 64
    // bits.
    if (mh * w < mw * h) {
      fh = std::min(h, mh);
      fw = std::min(w, mh * w / h);
    } else {
      fw = std::min(w, mw);
      fh = std::min(h, mw * h / w);
    }
  }
  return {even_at_least_2(static_cast<std::uint32_t>(fw)), even_at_least_2(static_cast<std::uint32_t>(fh))};
}

void FloorState::reset_window() {
  window_start_.reset();
  last_call_.reset();
  bytes_ = 0;
  calls_ = 0;
  calls_without_frame_ = 0;
  strained_ = false;
  last_window_had_frame_ = false;
}

bool FloorState::apply(Size size) {
  reset_window();
  return set_size_ ? set_size_(size) : false;
}

double FloorState::estimate_at(int level, Clock::time_point now) const {
  const auto& e = estimates_[static_cast<std::size_t>(level)];
  // A missing estimate, or one 120 s old, reads as 0 and so blocks no step up.
  if (!e.at || now - *e.at >= seconds(120)) return 0;
  return e.bps;
}

std::optional<FloorState::Applied> FloorState::on_encode(Clock::time_point now, std::optional<std::uint64_t> frame_bytes,
                                                         std::uint32_t target_bps, std::uint32_t fps) {
  // Measurement.
  if (!last_call_ || now - *last_call_ > seconds(1)) {
    window_start_.reset();
    bytes_ = 0;
    calls_ = 0;
    calls_without_frame_ = 0;
    strained_ = false;
    last_window_had_frame_ = false;
  }
  last_call_ = now;
  ++calls_;
  if (frame_bytes) bytes_ += *frame_bytes;
  else ++calls_without_frame_;
  if (!window_start_) window_start_ = now;
  if (now - *window_start_ >= seconds(1)) {
    const double len = seconds_between(*window_start_, now);
    const double target = static_cast<double>(target_bps);
    const std::uint32_t with_frame = calls_ - calls_without_frame_;
    last_window_had_frame_ = calls_without_frame_ < calls_;
    const double rate = static_cast<double>(bytes_) * 8.0 / len;
    // Scales the bits of the calls that gave a frame up to all calls: 250,000 bytes from 30 of 60
    // calls in one second is a rate of 2 Mbit/s but an estimate of 4 Mbit/s.
    last_estimate_ = with_frame == 0 ? 0.0
                                     : static_cast<double>(bytes_) * 8.0 / with_frame * calls_ / len;
    strained_ = rate > 1.5 * target || calls_without_frame_ > calls_ * 0.5;
    window_start_ = now;
    bytes_ = 0;
    calls_ = 0;
    calls_without_frame_ = 0;
  }
  // Without a setter the measurements still run, but the level stays put.
  if (!set_size_) return std::nullopt;

  // Level control.
  if (last_step_up_ && now - *last_step_up_ >= seconds(120)) hold_ = seconds(5);
  const int a = level_;
  const Size current = level_size(native_, a);
  const double target = static_cast<double>(target_bps);
  const bool pressure = target_bps < bitrate_floor(current.width, current.height, fps) || strained_;
  auto applied = [&](Size s) -> std::optional<Applied> {
    if (!apply(s)) return std::nullopt;
    return Applied{s, level_, strained_};
  };
  // The last level has nothing below it, so even under pressure it only looks for a way up.
  if (!pressure || a == kLevels - 1) {
    strained_since_.reset();
    if (a > 0 && !strained_) {
      const Size up = level_size(native_, a - 1);
      // Going up asks for 1.5 times the larger size's floor, while staying there asks for the
      // floor alone; the gap keeps the level from flapping.
      if (target >= 1.5 * bitrate_floor(up.width, up.height, fps) && estimate_at(a - 1, now) <= target) {
        if (!up_candidate_since_) up_candidate_since_ = now;
        if (now - *up_candidate_since_ >= hold_) {
          level_ = a - 1;
          up_candidate_since_.reset();
          last_step_up_ = now;
          return applied(up);
        }
        return std::nullopt;
      }
    }
    up_candidate_since_.reset();
    return std::nullopt;
  }

  up_candidate_since_.reset();
  if (!strained_since_) strained_since_ = now;
  if (now - *strained_since_ < seconds(2)) return std::nullopt;
  const bool measured = strained_ && last_window_had_frame_;
  if (measured) estimates_[static_cast<std::size_t>(a)] = {last_estimate_, now};
  int n = kLevels - 1;
  // From level 3 only the last level remains, which n already names.
  if (a != 3) {
    for (int k = a + 1; k < kLevels; ++k) {
      const Size s = level_size(native_, k);
      const bool fits_floor = target_bps >= bitrate_floor(s.width, s.height, fps);
      // The estimate shrinks with the area. At 6 Mbit/s measured in 1920×1080 and a 2 Mbit/s
      // target, level 1 would need 3.375 against a limit of 3 and fails; level 2 needs 1.5 and
      // fits.
      const bool fits_estimate = !measured || 1.5 * target >= last_estimate_ * area(s) / area(current);
      if (fits_floor && fits_estimate) {
        n = k;
        break;
      }
    }
  }
  if (measured) {
    // Skipped levels get their scaled estimates too, so a later step up does not try them until
    // the target covers the estimate or it expires.
    for (int k = a + 1; k < n; ++k)
      estimates_[static_cast<std::size_t>(k)] = {last_estimate_ * area(level_size(native_, k)) / area(current), now};
  }
  level_ = n;
  strained_since_.reset();
  // A step down within 30 s of a step up doubles the wait before the next try, for instance 5, 10,
  // 20, 40, then 60 s at most.
  if (last_step_up_ && now - *last_step_up_ < seconds(30)) hold_ = std::min<Clock::duration>(hold_ * 2, seconds(60));
  return applied(level_size(native_, n));
}

std::optional<Size> FloorState::set_native(Size native) {
  if (native != native_) {
    native_ = native;
    strained_since_.reset();
    up_candidate_since_.reset();
  }
  const Size s = level_size(native_, level_);
  if (!set_size_ || !set_size_(s)) return std::nullopt;
  reset_window();  // every size change starts a new measurement
  return s;
}

FloorState::SetSize stream_size_setter(std::shared_ptr<capture::StreamControl> control) {
  // The setter shares ownership, so the control lives at least as long as the setter.
  return [control = std::move(control)](Size size) { return control->set_size(size.width, size.height); };
}

}  // namespace kova_host_macos::encode::floor
