/*
 * Decides when a display may move between tiles and video and keeps it from flipping back and
 * forth. HeavyUpdateDetector brackets each screen update write and reports a run of costly
 * updates; handle_mode_suggestion checks a suggested switch against the stream's state, the hold
 * time and the viewer's limits. set_display_mode_kind then records the switch and starts the new
 * mode. That record feeds mode_switch_held, so switches in quick succession make the next one wait
 * longer.
 */
#include "kova_session/media/adaptive_display.hpp"

#include <algorithm>
#include <limits>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/screen.kova.hpp"
#include "kova_session/host/display_service.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_session/metrics_sink.hpp"

namespace kova_session {

namespace {

// Decides for smaller displays: 1920x1080 has 2,073,600 pixels, a fiftieth of which is 41,472, so
// the floor of 65,536 applies. At 3840x2160 the fiftieth, 165,888, takes over.
constexpr std::uint64_t kHeavyAreaFloor = 65'536;
// Bounds the shift in mode_hold, whatever the number of quick switches.
constexpr std::uint32_t kMaxHoldDoublings = 16;
constexpr kova_rt::Duration kSuggestionSpacing = std::chrono::milliseconds(250);

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<AdaptiveDisplayConfig> adaptive_display_config(const FeatureMap& features) {
  if (!has_feature(features, kFeatureAdaptiveDisplay)) return std::nullopt;
  return AdaptiveDisplayConfig{};
}

// The time a display must stay in its mode: the base doubled for each quick switch and limited by
// hold_max. Three quick switches give eight times the base.
kova_rt::Duration mode_hold(const AdaptiveDisplayConfig& config, std::uint32_t quick_switches) {
  using Rep = kova_rt::Duration::rep;
  const Rep base = config.hold_base.count();
  // The overflow test below comes before the shift, as a wrapped product would turn a long hold
  // into a short one.
  const std::uint32_t doublings = std::min(quick_switches, kMaxHoldDoublings);
  // base × 2^doublings, saturating.
  const Rep product = base > (std::numeric_limits<Rep>::max() >> doublings) ? std::numeric_limits<Rep>::max()
                                                                             : base << doublings;
  return std::min(kova_rt::Duration(product), config.hold_max);
}

bool mode_switch_held(const ModeSwitchHistory& history, std::uint32_t display, kova_rt::Instant now,
                      const AdaptiveDisplayConfig& config) {
  auto it = history.find(display);
  // A display that has not switched yet is not held.
  if (it == history.end() || !it->second.last_switch) return false;
  return now - *it->second.last_switch < mode_hold(config, it->second.quick_switches);
}

void record_mode_switch(ModeSwitchHistory& history, std::uint32_t display, kova_rt::Instant now,
                        const AdaptiveDisplayConfig& config) {
  ModeSwitchEntry& e = history[display];
  // A switch soon after the last one counts as quick and doubles the next hold; a first or a late
  // one sets the count back to 0, which leaves the plain base.
  if (e.last_switch && now - *e.last_switch < config.switch_window) {
    if (e.quick_switches != std::numeric_limits<std::uint32_t>::max()) ++e.quick_switches;
  } else {
    e.quick_switches = 0;
  }
  e.last_switch = now;
}

UpdateWeight update_weight(const kova::v1::ScreenUpdateHeader& header, std::span<const kova_flow::SharedBytes> tiles) {
  UpdateWeight w;
  for (const auto& op : header.ops()) {
    // Area comes just from tile operations with a destination, while bytes are counted from the
    // tile data below, where null entries are skipped.
    if (op.op_case() != kova::v1::ScreenOp::OpCase::kTile || !op.has_dest()) continue;
    w.area = add_saturating(w.area, std::uint64_t{op.dest().width()} * op.dest().height());
  }
  for (const auto& t : tiles) {
    if (t) w.bytes = add_saturating(w.bytes, t->size());
  }
  return w;
}

bool heavy_update(const UpdateWeight& w, std::uint64_t pixels) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Small changes do not count as heavy, however many bytes they take.
  if (w.area < std::max(pixels / 50, kHeavyAreaFloor)) return false;
  // Heavy means at least 3 bits per changed pixel: 100,000 pixels need 300,000 bits, or 37,500
  // bytes. Both products saturate so that huge inputs cannot wrap.
  const std::uint64_t bits = w.bytes > kMax / 8 ? kMax : w.bytes * 8;
  const std::uint64_t needed = w.area > kMax / 3 ? kMax : w.area * 3;
  return bits >= needed;
}

// Call before each write, with after_write once it is done. A light update ends the run; a heavy
// one extends it or starts a new one.
void HeavyUpdateDetector::before_write(const UpdateWeight& weight, kova_rt::Instant now) {
  if (!heavy_update(weight, pixels_)) {
    first_.reset();
    return;
  }
  // The gap runs from the end of the previous write to the start of this one, so a slow write is
  // not mistaken for a pause.
  if (!first_ || (written_ && now - *written_ > config_.heavy_gap_max)) {
    first_ = now;
    latest_ = now;
    written_.reset();
    count_ = 1;
    return;
  }
  latest_ = now;
  written_.reset();
  if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
}

bool HeavyUpdateDetector::after_write(kova_rt::Instant now) {
  // Keeps the first time after a write; later calls without a new write do not move it, so the gap
  // goes on growing.
  if (first_ && !written_) written_ = now;
  // A clock that went backwards counts as too soon.
  if (last_suggestion_ && (now < *last_suggestion_ || now - *last_suggestion_ < kSuggestionSpacing)) return false;
  // One heavy update is not a run: it takes two or more, whose first and last starts lie at least
  // heavy_run_min apart.
  if (!first_ || count_ < 2 || latest_ - *first_ < config_.heavy_run_min) return false;
  if (written_ && now - *written_ > config_.heavy_gap_max) return false;
  last_suggestion_ = now;
  return true;
}

void handle_mode_suggestion(SessionMedia& media, kova_rt::Instant now, MetricsSink* metrics,
                            const inbox::ModeSuggestion& m) {
  if (!media.adaptive || !media.displays || media.streams.entries.empty()) return;
  auto it = std::find_if(media.streams.entries.begin(), media.streams.entries.end(),
                         [&](const DisplayStreamEntry& e) { return e.display == m.display && e.stream == m.stream; });
  // Stale suggestions end here: the stream may have been replaced or stopped since. One with a
  // companion stream is left as it is.
  if (it == media.streams.entries.end() || it->stopped || it->companion) return;
  if (media.streams.start_pending(m.display)) return;
  if (it->tiles != m.to_video) return;  // already in the suggested mode
  if (mode_switch_held(media.mode_switches, m.display, now, *media.adaptive)) return;
  const HostDisplayLayout layout = media.display_service ? media.display_service->current_layout() : HostDisplayLayout{};
  PixelSize size;
  if (const HostDisplay* d = layout.find(m.display); d && d->current_mode) size = *d->current_mode;
  // Asked for both directions, so a display goes to video only where tiles would be accepted again
  // later.
  if (!media.displays->tiles_fit(media, size.width, size.height)) return;
  set_display_mode_kind(media, now, metrics, m.display, m.stream, !m.to_video, layout);
}

void set_display_mode_kind(SessionMedia& media, kova_rt::Instant now, MetricsSink* metrics, std::uint32_t display,
                           std::uint8_t stream, bool tiles, const HostDisplayLayout& layout) {
  // Recorded before the switch is asked for, so a suggestion that follows at once already meets
  // the hold. Without an adaptive configuration the default one judges how quick the switch was.
  record_mode_switch(media.mode_switches, display, now, media.adaptive ? *media.adaptive : AdaptiveDisplayConfig{});
  if (metrics) metrics->event("kova.display.mode", "to", tiles ? "tiles" : "video");
  if (media.displays) media.displays->set_mode(media, display, stream, tiles, layout);
}

}  // namespace kova_session
