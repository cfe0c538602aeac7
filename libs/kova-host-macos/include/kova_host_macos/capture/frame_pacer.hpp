// When a damage-driven capture takes its next frame. A frame goes out when
// the screen changed and a minimum frame interval has passed; while changes
// keep coming the frames stay on a steady grid of that interval, so a
// wake-up that comes late does not push every later frame back with it (the
// rate would fall short of the one asked for), and a capture that fell a
// whole interval behind starts a new grid rather than catching up in a burst.
// A program that draws at the rate asked for (a video, an animation at the
// display's 60 Hz) would otherwise keep whatever phase the grid and its
// drawing started with, each picture waiting up to an interval for its slot:
// while its drawing starts an interval or more after the last frame's and
// waits, the grid moves toward it by up to an eighth of an interval a frame,
// until the slot comes just after the drawing's last change. Drawing that
// comes faster than the rate never moves it. A picture is drawn as a run of
// changes (a large image goes to the X server in bands), so a frame waits
// until the changes pause for a 32nd of an interval, or a quarter of an
// interval after the first: a frame taken at the first would show the
// picture half drawn.
// Times are monotonic nanoseconds. Not thread-safe: one capture thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kova_host_macos::capture {

class FramePacer {
 public:
  // The screen changed at `at`: the first change since the last frame says
  // when the frame is due, the last one where the drawing ended.
  void damaged(std::int64_t at);

  // When the next frame is due: none while nothing changed.
  [[nodiscard]] std::optional<std::int64_t> due() const;

  // A frame was taken at `now` (at or after `due()`), with `interval` the
  // minimum frame interval in force; what changed is now in that frame.
  void taken(std::int64_t now, std::int64_t interval);

 private:
  std::optional<std::int64_t> next_;     // the grid's next slot; none before the first frame
  std::optional<std::int64_t> changed_;  // the first change since the last frame
  std::int64_t latest_ = 0;                   // the last change since the last frame
  std::optional<std::int64_t> last_changed_;  // the first change of the last frame
  std::int64_t interval_ = 0;                 // the last frame's interval
};

}  // namespace kova_host_macos::capture
