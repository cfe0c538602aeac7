// Adaptive display mode: with FEATURE_ADAPTIVE_DISPLAY the host
// switches a display between video and tiles by itself. A burst of heavy
// screen updates in tiles mode suggests video (the heavy-update detector of
// the screen-update writer); a low video bit rate suggests tiles (the video
// frame relay). The session loop takes each suggestion, damps switching with
// a hold that doubles with every quick switch, and restarts the display's
// stream in the other mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "kova/v1/screen.kova.fwd.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/feature_map.hpp"

namespace kova_session {

struct SessionMedia;
struct HostDisplayLayout;
class MetricsSink;

namespace inbox {
// The relay's suggestion to switch a display stream to the other mode.
struct ModeSuggestion {
  std::uint32_t display = 0;
  std::uint8_t stream = 0;
  bool to_video = false;
};
}  // namespace inbox

// Fixed by the session runner: a heavy-update run must span heavy_run_min
// before video is suggested and breaks when the next heavy update comes
// more than heavy_gap_max after the last one was written; video_window is
// the relay's bit-rate window; a switch holds the display for hold_base,
// doubled per quick switch up to hold_max; a switch within switch_window of
// the last is a quick one.
struct AdaptiveDisplayConfig {
  kova_rt::Duration heavy_run_min = std::chrono::seconds(1);
  kova_rt::Duration heavy_gap_max = std::chrono::milliseconds(500);
  kova_rt::Duration video_window = std::chrono::seconds(2);  // the relay's bit-rate window
  kova_rt::Duration hold_base = std::chrono::seconds(3);
  kova_rt::Duration hold_max = std::chrono::seconds(48);
  kova_rt::Duration switch_window = std::chrono::seconds(15);
};

// The session's configuration: present only when FEATURE_ADAPTIVE_DISPLAY
// (46) was negotiated with a non-zero version. (The runner offers the
// feature only with KOVA_ADAPTIVE_DISPLAY=1.)
std::optional<AdaptiveDisplayConfig> adaptive_display_config(const FeatureMap& features);

// Per display: the last switch and the quick switches before it. Made by a
// display's first switch; never removed while the session lives.
struct ModeSwitchEntry {
  std::optional<kova_rt::Instant> last_switch;
  std::uint32_t quick_switches = 0;
};
using ModeSwitchHistory = std::map<std::uint32_t, ModeSwitchEntry>;

// min(hold_base × 2^min(quick, 16), hold_max), the product saturating.
kova_rt::Duration mode_hold(const AdaptiveDisplayConfig& config, std::uint32_t quick_switches);
// Whether a suggestion for `display` must still wait out its hold at `now`.
bool mode_switch_held(const ModeSwitchHistory& history, std::uint32_t display, kova_rt::Instant now,
                      const AdaptiveDisplayConfig& config);
// Records a switch of `display` at `now`: a quick one when it comes within
// the switch window of the last.
void record_mode_switch(ModeSwitchHistory& history, std::uint32_t display, kova_rt::Instant now,
                        const AdaptiveDisplayConfig& config);

// What the heavy-update test reads of one screen update: the changed area
// (width × height of the `dest` of every tile operation that has one) and
// the bytes of its tile payloads.
struct UpdateWeight {
  std::uint64_t area = 0;
  std::uint64_t bytes = 0;
};
UpdateWeight update_weight(const kova::v1::ScreenUpdateHeader& header, std::span<const kova_flow::SharedBytes> tiles);
// Heavy: area ≥ max(pixels / 50, 65,536) and at least 3 bits per changed
// pixel (bytes × 8 saturating; an area whose triple overflows passes only
// for the saturated value).
bool heavy_update(const UpdateWeight& weight, std::uint64_t pixels);

// The screen-update writer's detector (one per tiles stream, only with a
// configuration): `before_write` for each update it takes, `after_write`
// once that update is written; `after_write` says when to post a
// `ModeSuggestion` to video (at most every 250 ms).
class HeavyUpdateDetector {
 public:
  HeavyUpdateDetector(AdaptiveDisplayConfig config, std::uint64_t pixels) : config_(config), pixels_(pixels) {}

  // The stream's new size, from a `ScreenReset` the writer forwarded.
  void set_pixels(std::uint64_t pixels) { pixels_ = pixels; }
  void before_write(const UpdateWeight& weight, kova_rt::Instant now);
  [[nodiscard]] bool after_write(kova_rt::Instant now);

  bool in_run() const { return first_.has_value(); }
  std::uint32_t run_count() const { return count_; }
  std::uint64_t pixels() const { return pixels_; }

 private:
  AdaptiveDisplayConfig config_;
  std::uint64_t pixels_;
  std::optional<kova_rt::Instant> first_;
  kova_rt::Instant latest_{};
  std::optional<kova_rt::Instant> written_;
  std::uint32_t count_ = 0;
  std::optional<kova_rt::Instant> last_suggestion_;
};

// The session loop's handling of a suggestion: ignored without a
// configuration, without display streams, when no stream has its display
// and stream id, when that stream has a companion, while a capture start for
// the display is pending, when the stream is already in the suggested mode,
// while the display's hold runs, and when tiles do not fit the display's
// native size (0 × 0 when not reported), whichever way it points; otherwise
// `set_display_mode_kind` with tiles = !to_video. `now` is the session's
// clock; `metrics` may be null.
void handle_mode_suggestion(SessionMedia& media, kova_rt::Instant now, MetricsSink* metrics,
                            const inbox::ModeSuggestion& suggestion);

// Switches `display` from its stream `stream` to tiles or video: updates the
// history, reports "kova.display.mode" with "to" = "tiles" or "video", and
// starts the replacing stream (a switching start).
void set_display_mode_kind(SessionMedia& media, kova_rt::Instant now, MetricsSink* metrics, std::uint32_t display,
                           std::uint8_t stream, bool tiles, const HostDisplayLayout& layout);

}  // namespace kova_session
