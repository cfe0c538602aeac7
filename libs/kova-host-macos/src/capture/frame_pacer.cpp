#include "kova_host_macos/capture/frame_pacer.hpp"

#include <algorithm>

namespace kova_host_macos::capture {

void FramePacer::damaged(std::int64_t at) {
  if (!changed_) changed_ = at;
}

std::optional<std::int64_t> FramePacer::due() const {
  if (!changed_) return std::nullopt;
  return next_ ? std::max(*next_, *changed_) : *changed_;
}

void FramePacer::taken(std::int64_t now, std::int64_t interval) {
  // The frame fills the slot it waited for when the change was there by the
  // slot's time and the frame is less than an interval late; a change after
  // an idle spell, or a frame a whole interval late, starts the grid anew.
  const bool on_grid = next_ && changed_ && *changed_ <= *next_ && now - *next_ < interval;
  next_ = (on_grid ? *next_ : now) + interval;
  changed_.reset();
}

}  // namespace kova_host_macos::capture
