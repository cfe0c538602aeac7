#include "kova_host_macos/capture/frame_pacer.hpp"

#include <algorithm>

namespace kova_host_macos::capture {

void FramePacer::damaged(std::int64_t at) {
  if (!changed_) changed_ = at;
  latest_ = at;
}

std::optional<std::int64_t> FramePacer::due() const {
  if (!changed_) return std::nullopt;
  // Once the drawing has paused, or a quarter of an interval after it began
  // when it goes on (see the header).
  const std::int64_t drawn = std::min(latest_ + interval_ / 32, *changed_ + interval_ / 4);
  return next_ ? std::max(*next_, drawn) : drawn;
}

void FramePacer::taken(std::int64_t now, std::int64_t interval) {
  // The frame fills the slot it waited for when the change was there by the
  // slot's time and the frame is less than an interval late; a change after
  // an idle spell, or a frame a whole interval late, starts the grid anew.
  const bool on_grid = next_ && changed_ && *changed_ <= *next_ && now - *next_ < interval;
  // Drawing that waited for its slot and started an interval or more after
  // the last frame's: the grid moves toward it (see the header), at most to
  // where the frame would have gone had the slot not held it back.
  std::int64_t pull = 0;
  if (on_grid && last_changed_ && *changed_ - *last_changed_ >= interval)
    pull = std::clamp<std::int64_t>(*next_ - latest_ - interval / 32, 0, interval / 8);
  next_ = (on_grid ? *next_ - pull : now) + interval;
  interval_ = interval;
  last_changed_ = changed_;
  changed_.reset();
}

}  // namespace kova_host_macos::capture
