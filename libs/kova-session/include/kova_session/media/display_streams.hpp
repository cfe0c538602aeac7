// The session's display streams: which displays stream, in which mode
// (video or screen tiles), at which encode size and bit rate, and the
// restart of a capture that stopped. `SessionDisplayStreams` is the
// `DisplayStreams` the daemon gives every session; the planning functions
// below are its arithmetic, exposed for tests.
//
// Everything here runs on the session's strand. The only tasks are the
// capture start (which posts its outcome to the session's inbox), the
// restart timers and each stream's relay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kova/v1/screen.kova.hpp"
#include "kova_session/media/session_media.hpp"

namespace kova_session {

inline constexpr std::int32_t kFeatureChroma444 = 30;

// Keeps the aspect ratio while fitting `width` x `height` into `max_size`
// (both sides non-zero); a fitted size has even sides of at least 2. Sides
// below 2 become 2; a size that fits is returned unchanged.
PixelSize fit_encode_size(std::uint32_t width, std::uint32_t height, std::optional<PixelSize> max_size);

// The encode size a viewport asks of a capture of `capture`: none for the
// capture's own size. A fit narrower than 640 (or than the capture) is
// widened back to 640.
std::optional<PixelSize> viewport_encode_target(PixelSize capture, std::optional<PixelSize> viewport);

// The limits of the tiles path under the viewer's screen capabilities.
struct ScreenLimits {
  std::uint64_t max_pixels = 0;
  std::uint64_t max_tiles = 0;
  std::uint32_t max_side = 0;
  std::uint32_t max_tile_count = 0;
  std::uint32_t profile = 1;
  std::uint64_t max_inflight_bytes = 0;
  std::uint64_t max_update_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint32_t version = 1;
  std::uint32_t max_updates_per_second = 0;
  std::uint32_t max_inflight_updates = 0;
  friend bool operator==(const ScreenLimits&, const ScreenLimits&) = default;
};

// The viewer's screen capabilities as this host honours them: as sent with
// the screen-content feature at version 2 or higher, else reduced to the
// first profile.
kova::v1::ScreenCaps effective_screen_caps(const kova::v1::ScreenCaps& caps, const FeatureMap& features);
ScreenLimits screen_limits(const kova::v1::ScreenCaps& caps);
bool fits_screen_limits(const ScreenLimits& limits, std::uint32_t width, std::uint32_t height);

// The session's video bit rate in bit/s from the viewer's `max_kbps` (0:
// none) and the flow's target.
std::uint32_t session_video_rate(std::uint32_t max_kbps, std::optional<FlowTarget> flow_target);
// floor(rate x pixels / max(1, pixels, total)), at least 1.
std::uint32_t rate_share(std::uint32_t rate, std::uint64_t pixels, std::uint64_t total);
// The video demand (bit/s) of `pixels` at `fps` under the quality preset;
// capped by `max_kbps` when that is set.
std::uint32_t video_demand(std::uint64_t pixels, std::uint32_t fps, kova::v1::QualityPreset quality,
                           std::uint32_t max_kbps);

// Sum of the pixels of the running streams and the pending starts that are
// not mode switches.
std::uint64_t display_pixel_total(const DisplayStreamTable& table);

// Starts (or withholds, as the mode-switch rule says) a capture of one
// display. `mode` 0 is video, 1 tiles, 2 chosen here.
enum class StreamMode : std::uint8_t { Video = 0, Tiles = 1, Choose = 2 };

class SessionDisplayStreams final : public DisplayStreams {
 public:
  void update_video_load(SessionMedia& s) override;
  void update_video_target(SessionMedia& s) override;
  bool tiles_fit(SessionMedia& s, std::uint32_t width, std::uint32_t height) override;
  ModeChoice choose_mode(SessionMedia& s, std::uint32_t width, std::uint32_t height) override;
  void set_mode(SessionMedia& s, std::uint32_t display, std::uint8_t stream, bool tiles,
                const HostDisplayLayout& layout) override;
  void stop_stream(SessionMedia& s, std::uint32_t display) override;
  void run_display_stream(SessionMedia& s, std::uint32_t display, const HostDisplayLayout& layout,
                          std::optional<bool> fixed_tiles) override;
  void sync_streams(SessionMedia& s, const HostDisplayLayout& layout) override;
  void on_displays_changed(SessionMedia& s, const HostDisplayLayout& layout) override;
  void reset_streams(SessionMedia& s) override;
  void schedule_capture_restart(SessionMedia& s, std::uint32_t display) override;
  bool retry_start(SessionMedia& s, std::uint32_t display, const HostError& error) override;
  void apply_encode_size(SessionMedia& s, kova_rt::Instant now) override;
  void restart_with_chroma(SessionMedia& s, bool chroma_444) override;
  std::uint64_t video_pixels(SessionMedia& s) override;
  bool start_finished(SessionMedia& s, DisplayStartOutcome& result) override;
  void stream_gone(SessionMedia& s, std::uint32_t display, std::uint8_t stream) override;
  void frame_ready(SessionMedia& s, std::uint8_t stream) override;
  void stop_companion(SessionMedia& s, std::uint32_t display, std::uint8_t stream) override;

  // Plans one stream and starts its capture; the outcome comes back through
  // `DisplayPosts::start_result`.
  void start_stream(SessionMedia& s, std::uint32_t display, const HostDisplayLayout& layout, StreamMode mode,
                    std::uint8_t replaces, bool restart);
};

// Waits `delay` on `clock`, then posts the display's restart.
boost::asio::awaitable<void> capture_restart_timer(kova_rt::Clock& clock, kova_rt::Duration delay,
                                                   std::function<bool(std::uint32_t)> post, std::uint32_t display);

}  // namespace kova_session
