// When a damage-driven capture takes its next frame. A frame goes out when
// the screen changed and a minimum frame interval has passed; while changes
// keep coming the frames stay on a steady grid of that interval, so a
// wake-up that comes late does not push every later frame back with it (the
// rate would fall short of the one asked for), and a capture that fell a
// whole interval behind starts a new grid rather than catching up in a burst.
// Times are monotonic nanoseconds. Not thread-safe: one capture thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kova_host_macos::capture {

class FramePacer {
 public:
  // The screen changed at `at`; the first change since the last frame counts.
  void damaged(std::int64_t at);

  // When the next frame is due: none while nothing changed.
  [[nodiscard]] std::optional<std::int64_t> due() const;

  // A frame was taken at `now` (at or after `due()`), with `interval` the
  // minimum frame interval in force; what changed is now in that frame.
  void taken(std::int64_t now, std::int64_t interval);

 private:
  std::optional<std::int64_t> next_;     // the grid's next slot; none before the first frame
  std::optional<std::int64_t> changed_;  // the first change since the last frame
};

}  // namespace kova_host_macos::capture
