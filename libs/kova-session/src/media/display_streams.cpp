/*
 * Keeps a session's display streams in step with the displays the viewer wants, the Mac's layout
 * and the available rate. start_stream picks an id, mode and size, leaves a pending start in the
 * table and runs the capture start detached; start_finished turns its outcome into an entry and
 * retires the stream it replaces. on_displays_changed and apply_encode_size react to new layouts
 * and viewports by resizing in place or by removing and starting again. Rates are shared by pixel
 * count, so changes to the streams are followed by update_video_target, often with
 * update_video_load.
 */
#include "kova_session/media/display_streams.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_session/media/video_rate_window.hpp"
#include "kova_session/media/screen_update_writer.hpp"

namespace kova_session {

namespace {

constexpr kova_rt::log::Logger kDisplayLog("kova_session::host::display");
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kDisplayVideoFeature = 1;
constexpr std::int32_t kDisplayScreenFeature = 36;
constexpr std::uint32_t kNarrowestScaled = 640;
// The least time between two encode size changes of one stream, so dragging a viewer window does
// not resize or restart the encoder at every step.
constexpr kova_rt::Duration kResizeHoldOff = std::chrono::seconds(1);
// Every video stream asks its encoder for long-term reference frames.
constexpr bool kLongTermReferences = true;

std::uint64_t area(PixelSize p) { return std::uint64_t{p.width} * p.height; }

// Takes kilobits and returns bits per second. Values above 4,294,967 would pass 32 bits and give
// the maximum instead.
std::uint32_t saturating_kbps(std::uint32_t kbps) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, kU32Max));
}

// 0 gives `fallback`, anything else min(value, cap).
std::uint64_t or_capped(std::uint64_t value, std::uint64_t fallback, std::uint64_t cap) {
  return value == 0 ? fallback : std::min(value, cap);
}

// Gives an empty hello where the session has none, so callers can ask for decoders and
// capabilities without a null check. The static object keeps the returned reference valid.
const kova::v1::ViewerHello& hello_of(const SessionMedia& s) {
  static const kova::v1::ViewerHello none;
  return s.hello ? *s.hello : none;
}

bool shown(const SessionMedia& s, std::uint32_t display) {
  return std::find(s.wanted_displays.begin(), s.wanted_displays.end(), display) != s.wanted_displays.end();
}

// Without a clock this is a fixed default instant, so times taken from it do not advance.
kova_rt::Instant now_of(const SessionMedia& s) { return s.clock ? s.clock->now() : kova_rt::Instant{}; }

void queue_video_stop(SessionMedia& s, std::uint8_t stream) {
  kova::v1::VideoStreamStop stop;
  stop.set_stream(stream);
  kova::v1::HostMessage m;
  m.set_video_stop(std::move(stop));
  queue_host_message(s.outbound, std::move(m));
}

// Announces a video stream to the viewer, before any of its frames: at its
// start and again whenever its encoder restarts. What the start report does
// not say is fixed by how the host encodes: BT.709 limited range, long-term
// references on, no intra refresh, no media clock or sync group.
void queue_video_start(SessionMedia& s, const DisplayStreamEntry& e, const std::optional<VideoStreamInfo>& info) {
  kova::v1::VideoStreamStart v;
  v.set_stream(e.stream);
  v.set_display(e.display);
  v.set_epoch(e.epoch);
  // Without a start report the codec, chroma, bit depth and size stay unset in the message.
  if (info) {
    v.set_codec(static_cast<kova::v1::Codec>(info->codec));
    v.set_chroma(static_cast<kova::v1::Chroma>(info->chroma));
    v.set_bit_depth(info->bit_depth);
    kova::v1::Size size;
    size.set_width(info->width);
    size.set_height(info->height);
    v.set_size(std::move(size));
  }
  kova::v1::Rect source;
  // The source is the captured area and the size above is the encoded one, so they differ for a
  // scaled stream. An unknown capture size falls back to the encoder's size, then to 0.
  source.set_width(e.capture.width != 0 ? e.capture.width : (info ? info->width : 0));
  source.set_height(e.capture.height != 0 ? e.capture.height : (info ? info->height : 0));
  v.set_source(std::move(source));
  v.set_color_space(kova::v1::ColorSpace::COLOR_SPACE_BT709);
  v.set_full_range(false);
  v.set_ltr(kLongTermReferences);
  v.set_intra_refresh(false);
  kova::v1::HostMessage m;
  m.set_video_start(std::move(v));
  queue_host_message(s.outbound, std::move(m));
}

// Asks the stream to stop, ends its local task and tells the viewer, for tile streams as well as
// video. The command is tried once and its result ignored, so a stop does not wait for a full
// queue.
void stop_one(SessionMedia& s, std::uint8_t stream, std::optional<StreamCommandSender>& commands,
              kova_rt::JoinHandle<void>& task) {
  if (commands) (void)commands->try_send(stream_command::Stop{});
  task.abort();
  queue_video_stop(s, stream);
}

void close_stream(SessionMedia& s, DisplayStreamEntry& e) {
  // The companion goes before the stream it belongs to. Its sender is moved into an optional
  // because that is the form stop_one takes.
  if (e.companion) {
    std::optional<StreamCommandSender> commands = std::move(e.companion->commands);
    stop_one(s, e.companion->stream, commands, e.companion->task);
    e.companion.reset();
  }
  stop_one(s, e.stream, e.commands, e.task);
  e.commands.reset();
  e.stopped = true;
}

void remove_display(SessionMedia& s, std::uint32_t display) {
  // Dropping the pending start is enough to cancel it: when its outcome arrives, start_finished
  // finds no match and stops the new capture.
  std::erase_if(s.streams.pending_starts, [&](const auto& p) { return p.display == display; });
  auto& entries = s.streams.entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.display == display; });
  if (it == entries.end()) return;
  DisplayStreamEntry e = std::move(*it);
  entries.erase(it);
  close_stream(s, e);
}

// Pixel count of a capture's encode size under `scaled`.
std::uint64_t encode_pixels(PixelSize capture, std::optional<PixelSize> scaled) {
  return area(fit_encode_size(capture.width, capture.height, scaled));
}

PixelSize capture_size(const HostDisplayLayout& layout, std::uint32_t display) {
  // A display that is missing or has no current mode yields the default size; callers raise that
  // to at least 1 or 2 where they need pixels.
  const HostDisplay* d = layout.find(display);
  return d && d->current_mode ? *d->current_mode : PixelSize{};
}

boost::asio::awaitable<void> display_start_task(Desktop& host, DisplayStreamRequest request,
                                                DisplayStartOutcome result,
                                                std::function<bool(DisplayStartOutcome)> post) {
  // A second reference to the handle, kept because result is moved into post. If post is missing
  // or refuses, the stream can still be told to stop through it.
  std::shared_ptr<DisplayStreamHandle> started;
  auto r = co_await host.start_display_capture(std::move(request));
  if (r) {
    started = std::make_shared<DisplayStreamHandle>(std::move(*r));
    result.outcome = started;
  } else {
    result.outcome = std::unexpected(std::move(r.error()));
  }
  const bool taken = post && post(std::move(result));
  // Nobody is left to run the new stream: stop it.
  if (!taken && started) (void)started->commands.try_send(stream_command::Stop{});
}

// The start without a desktop: nobody to capture the display.
boost::asio::awaitable<void> display_start_without_desktop(DisplayStartOutcome result,
                                                           std::function<bool(DisplayStartOutcome)> post) {
  result.outcome = std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  if (post) (void)post(std::move(result));
  co_return;
}

// Fits with the 640 rule: a fit narrower than min(width, 640) is widened to
// 640 (which a capture of 640 or less wide never exceeds).
PixelSize fit_viewport(PixelSize native, PixelSize viewport) {
  PixelSize fit = fit_encode_size(native.width, native.height, viewport);
  // Example: 1920x1080 in a viewport of 320x180 first fits at 320 wide, which is under 640, so the
  // second fit gives 640x360. The height limit is the largest 32-bit value, so width alone
  // decides.
  if (fit.width < std::min(native.width, kNarrowestScaled)) {
    fit = fit_encode_size(native.width, native.height, PixelSize{kNarrowestScaled, kU32Max});
  }
  return fit;
}

void queue_info_notice(SessionMedia& s, const char* code) {
  kova::v1::Notice notice;
  notice.set_level(kova::v1::NoticeLevel::NOTICE_LEVEL_INFO);
  kova::v1::LocalizedText text;
  text.set_code(code);
  notice.set_text(std::move(text));
  kova::v1::HostMessage m;
  m.set_notice(std::move(notice));
  queue_host_message(s.outbound, std::move(m));
}

}  // namespace

// The largest size of the same shape that fits within max_size, computed in integers and never
// larger than the capture. 1920x1080 within 1000x1000 gives a width of 1000 and a height of 562,
// as 562.5 is rounded down. The 64-bit products cannot overflow for 32-bit sides.
PixelSize fit_encode_size(std::uint32_t width, std::uint32_t height, std::optional<PixelSize> max_size) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 2);
  const std::uint64_t h = std::max<std::uint32_t>(height, 2);
  // No limit, a limit with a zero side or a capture that already fits returns the capture size,
  // raised to at least 2 a side. Odd sizes are kept on this path; the rounding to even numbers
  // applies to scaled sizes alone.
  if (!max_size || max_size->width == 0 || max_size->height == 0 || (w <= max_size->width && h <= max_size->height)) {
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  const std::uint64_t mw = max_size->width;
  const std::uint64_t mh = max_size->height;
  std::uint64_t nw = 0;
  std::uint64_t nh = 0;
  // Compares mw/w with mh/h by cross-multiplying, which avoids fractions. When the width ratio is
  // the smaller, width sets the scale; otherwise height does.
  if (mw * h <= mh * w) {
    nw = std::min(w, mw);
    nh = mw * h / w;
  } else {
    nw = std::min(w, mh * w / h);
    nh = mh;
  }
  nh = std::min(nh, h);
  // Clearing the lowest bit makes the side even, and the floor of 2 keeps a very flat or narrow
  // picture from reaching 0.
  const auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v & ~1ULL, 2)); };
  return {even(nw), even(nh)};
}

// An empty result means that the display is encoded at its own size: the viewport is unknown, has
// a zero side or is at least as large as the capture both ways.
std::optional<PixelSize> viewport_encode_target(PixelSize capture, std::optional<PixelSize> viewport) {
  const PixelSize native{std::max<std::uint32_t>(capture.width, 2), std::max<std::uint32_t>(capture.height, 2)};
  if (!viewport || viewport->width == 0 || viewport->height == 0) return std::nullopt;
  if (viewport->width >= native.width && viewport->height >= native.height) return std::nullopt;
  const PixelSize fit = fit_viewport(native, *viewport);
  // The widening to 640 can lead back to the capture size: 640x480 in a viewport of 320x240 ends
  // at 640x480, which needs no scaling.
  if (fit == native) return std::nullopt;
  return fit;
}

// Cuts the viewer's screen capabilities down to what the agreed feature level covers. At level 2
// and up they pass unchanged; below that, the larger limits are clipped and the profile version is
// cleared, which sends screen_limits to its smaller set.
kova::v1::ScreenCaps effective_screen_caps(const kova::v1::ScreenCaps& caps, const FeatureMap& features) {
  const auto f = features.find(kDisplayScreenFeature);
  if (f != features.end() && f->second >= 2) return caps;
  kova::v1::ScreenCaps out = caps;
  if (caps.profile_version() > 1) {
    // A zero stands for a limit the viewer did not state, so it becomes the cap instead of staying
    // 0 and being read as the smallest value.
    const auto clip = [](std::uint32_t v, std::uint32_t cap) { return v == 0 ? cap : std::min(v, cap); };
    out.set_max_inflight_bytes(clip(caps.max_inflight_bytes(), 16'777'216));
    out.set_max_update_bytes(clip(caps.max_update_bytes(), 16'777'216));
    out.set_cache_bytes(clip(caps.cache_bytes(), 33'554'432));
    out.set_max_updates_per_second(clip(caps.max_updates_per_second(), 30));
    out.set_max_inflight_updates(clip(caps.max_inflight_updates(), 2));
  }
  out.set_max_pixels(0);
  out.set_profile_version(0);
  return out;
}

// Turns capabilities into concrete limits: an unstated value of 0 takes the default and a stated
// one is held to the cap. Tile count, side and pixels can be stated just from profile 2 on; below
// that they are fixed.
ScreenLimits screen_limits(const kova::v1::ScreenCaps& caps) {
  ScreenLimits l;
  const bool v2 = caps.profile_version() >= 2;
  if (v2) {
    l.max_pixels = or_capped(caps.max_pixels(), 8'388'608, 8'388'608);
    l.max_tiles = or_capped(caps.max_tiles(), 2048, 2048);
    l.max_tile_count = static_cast<std::uint32_t>(l.max_tiles);
    std::uint32_t side = 8192;
    if (caps.has_max_size()) {
      // One side limit serves both directions, so the larger of the two counts: 3840x2160 gives
      // 3840, which lets a rotated display fit too.
      side = static_cast<std::uint32_t>(
          or_capped(std::max(caps.max_size().width(), caps.max_size().height()), 8192, 8192));
    }
    l.max_side = side;
    l.profile = 2;
    l.version = 2;
    l.max_updates_per_second = static_cast<std::uint32_t>(or_capped(caps.max_updates_per_second(), 60, 60));
    l.max_inflight_bytes = or_capped(caps.max_inflight_bytes(), 67'108'864, 67'108'864);
    // Default and cap differ here: a viewer that states no limit gets 50,331,648 bytes, but it may
    // ask for up to 67,108,864.
    l.max_update_bytes = or_capped(caps.max_update_bytes(), 50'331'648, 67'108'864);
  } else {
    l.max_pixels = 2'097'152;
    l.max_tiles = 512;
    l.max_tile_count = 512;
    l.max_side = 4096;
    l.profile = 1;
    l.version = 1;
    l.max_updates_per_second = static_cast<std::uint32_t>(or_capped(caps.max_updates_per_second(), 30, 30));
    l.max_inflight_bytes = or_capped(caps.max_inflight_bytes(), 16'777'216, 33'554'432);
    l.max_update_bytes = or_capped(caps.max_update_bytes(), 16'777'216, 67'108'864);
  }
  l.max_inflight_updates = static_cast<std::uint32_t>(or_capped(caps.max_inflight_updates(), 2, 4));
  l.cache_bytes = or_capped(caps.cache_bytes(), 33'554'432, 33'554'432);
  return l;
}

// Tests whether a whole screen could be sent as a single update within the limits, counting 4
// bytes for each pixel plus a fixed allowance, and 64x64 tiles with partial ones rounded up.
// 1920x1080 makes 30 x 17 = 510 tiles and 2,073,600 pixels, which fits the default profile 1
// limits of 512 and 2,097,152. 1920x1200 has 2,304,000 pixels and does not.
bool fits_screen_limits(const ScreenLimits& l, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > l.max_side || height > l.max_side) return false;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t need = pixels * 4 + 65'539;
  const std::uint64_t tiles = ((std::uint64_t{width} + 63) / 64) * ((std::uint64_t{height} + 63) / 64);
  return need <= l.max_update_bytes && tiles <= l.max_tile_count && pixels <= l.max_pixels &&
         need <= l.max_inflight_bytes;
}

// The video rate for the whole session in bits per second. Without a maximum it is the flow
// target, or 8,000,000 while there is none; with one, the flow target can only lower it.
std::uint32_t session_video_rate(std::uint32_t max_kbps, std::optional<FlowTarget> flow_target) {
  if (max_kbps == 0) return flow_target ? flow_target->bps : 8'000'000;
  const std::uint32_t e = saturating_kbps(max_kbps);
  // Leaves 160,000 below the maximum but takes no more than half of it. 10,000 kbps gives
  // 9,840,000; 300 kbps gives 150,000, because subtracting would leave just 140,000.
  std::uint32_t t = std::max(e > 160'000 ? e - 160'000 : 0, e / 2);
  if (flow_target) t = std::min(t, flow_target->bps);
  return t;
}

// One stream's part of the rate by pixel count: one of two equal displays at 8,000,000 gets
// 4,000,000. The product can pass 64 bits, hence the wider type.
std::uint32_t rate_share(std::uint32_t rate, std::uint64_t pixels, std::uint64_t total) {
  const unsigned __int128 product = static_cast<unsigned __int128>(rate) * pixels;
  // Including pixels itself keeps the share from exceeding the rate when total does not count this
  // stream, as with a switching start. The 1 avoids a division by zero.
  const std::uint64_t divisor = std::max<std::uint64_t>({pixels, total, 1});
  const auto share = static_cast<std::uint64_t>(product / divisor);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(share, 1, kU32Max));
}

// An estimate of what the streams could use, in bits per second: pixels times frames times a
// quality factor. 1920x1080 at 60 frames and the middle factor of 0.07 comes to about 8.7 million.
std::uint32_t video_demand(std::uint64_t pixels, std::uint32_t fps, kova::v1::QualityPreset quality,
                           std::uint32_t max_kbps) {
  using Q = kova::v1::QualityPreset;
  const double factor = quality == Q::QUALITY_PRESET_LOW ? 0.04 : quality == Q::QUALITY_PRESET_BEST ? 0.12 : 0.07;
  const double raw = factor * static_cast<double>(pixels) * static_cast<double>(fps);
  // Capped while still a double, because converting a value beyond the integer's range is
  // undefined.
  auto demand = static_cast<std::uint32_t>(std::min(raw, static_cast<double>(kU32Max)));
  if (max_kbps != 0) demand = std::min(demand, saturating_kbps(max_kbps));
  return demand;
}

std::uint64_t display_pixel_total(const DisplayStreamTable& table) {
  std::uint64_t total = 0;
  for (const auto& e : table.entries) total += e.pixels;
  for (const auto& p : table.pending_starts) {
    // A switching start is left out because the stream it replaces is still in entries, and
    // counting both would halve the display's share during the switch.
    if (!p.switching) total += p.pixels;
  }
  return total;
}

// ---- SessionDisplayStreams ---------------------------------------------------

void SessionDisplayStreams::update_video_load(SessionMedia& s) {
  // Tells the flow control the user's maximum and the streams' demand, each as a flag with a
  // value. Without any stream no demand is stated.
  if (!s.flow) return;
  const std::uint64_t total = display_pixel_total(s.streams);
  const std::uint32_t kbps = s.settings.max_kbps();
  const std::optional<std::uint32_t> maximum =
      kbps != 0 ? std::optional<std::uint32_t>(saturating_kbps(kbps)) : std::nullopt;
  if (total == 0) {
    s.flow->set_rate_limits(maximum.has_value(), maximum.value_or(0), false, 0);
    return;
  }
  const std::uint32_t fps = frame_rate_cap(s.settings.max_fps(), s.viewer_max_fps);
  const std::optional<std::uint32_t> demand = video_demand(total, fps, s.settings.quality(), kbps);
  s.flow->set_rate_limits(maximum.has_value(), maximum.value_or(0), demand.has_value(), demand.value_or(0));
}

// Shares the session rate among the running streams and sends a command where one is needed. Must
// run after a change to the entries, their pixels, the settings or the flow target, or the shares
// go stale.
void SessionDisplayStreams::update_video_target(SessionMedia& s) {
  const std::uint32_t t = session_video_rate(s.settings.max_kbps(), s.flow_target);
  std::uint32_t fps = frame_rate_cap(s.settings.max_fps(), s.viewer_max_fps);
  if (s.flow_target) fps = std::min(fps, s.flow_target->fps);
  const std::uint64_t total = display_pixel_total(s.streams);
  std::uint64_t tile_sum = 0;
  bool any_tiles = false;
  for (auto& e : s.streams.entries) {
    const std::uint32_t share = rate_share(t, e.pixels, total);
    // Stored for every stream, even where no command follows below.
    e.target->store(share, std::memory_order_relaxed);
    // A video stream gets commands just while there is a flow target. A tile stream gets them
    // regardless, with rate 0 if there is no target, since it still needs the frame rate.
    if (s.flow_target || e.tiles) {
      const stream_command::SetRate rate{s.flow_target ? share : 0, fps};
      // The last command is remembered so that an unchanged rate is not sent again.
      if (e.last_target != rate) {
        e.last_target = rate;
        send_stream_command(e, rate);
      }
    }
    if (e.tiles) {
      any_tiles = true;
      tile_sum += share;
    }
  }
  const bool limited = s.settings.max_kbps() != 0 || s.flow_target.has_value();
  // The tile streams' shares in bytes per second: 8,000,000 bits become 1,000,000. It is at least
  // 1 when limited, and the largest 64-bit value stands for no limit.
  s.tile_budget = limited && any_tiles ? std::max<std::uint64_t>(1, tile_sum / 8) : ~std::uint64_t{0};
}

// Whether a display may run as tiles with video as the way out, which is what adaptive switching
// needs. So it is false not just when the size exceeds the limits but also when video could not
// take over: no decoder, video ruled out or no hardware decoding.
bool SessionDisplayStreams::tiles_fit(SessionMedia& s, std::uint32_t width, std::uint32_t height) {
  const auto& hello = hello_of(s);
  const auto& st = s.settings;
  if (!hello.has_screen_caps() || !has_feature(s.features, kFeatureAdaptiveDisplay) ||
      !has_feature(s.features, kDisplayScreenFeature) || !has_feature(s.features, kDisplayVideoFeature)) {
    return false;
  }
  if (hello.decoders().empty() || s.video_ruled_out) return false;
  if (hello.has_device() && !hello.device().hardware_video_decode()) return false;
  if (low_cpu_wanted(s) || st.sharp_text() || st.chroma_444()) return false;
  return fits_screen_limits(screen_limits(effective_screen_caps(hello.screen_caps(), s.features)), width, height);
}

// Picks tiles or video for a start that leaves the choice open, with a notice code if a wish for
// sharp text cannot be met. The order of the tests matters, as the first that applies decides.
ModeChoice SessionDisplayStreams::choose_mode(SessionMedia& s, std::uint32_t width, std::uint32_t height) {
  const auto& hello = hello_of(s);
  const auto& st = s.settings;
  if (!hello.has_screen_caps() || !has_feature(s.features, kDisplayScreenFeature)) {
    return {false, st.sharp_text() ? std::optional<std::string>("host.sharp_text_unavailable") : std::nullopt};
  }
  // Tiles because video is impossible or unwanted for this viewer, or because adaptive display can
  // switch later. Apart from the tiles_fit case the size limits are not checked here, as there is
  // no video to fall back on.
  if (!has_feature(s.features, kDisplayVideoFeature) || s.video_ruled_out ||
      (hello.has_device() && !hello.device().hardware_video_decode()) || low_cpu_wanted(s) || hello.decoders().empty() ||
      tiles_fit(s, width, height)) {
    return {true, std::nullopt};
  }
  const ScreenLimits limits = screen_limits(effective_screen_caps(hello.screen_caps(), s.features));
  const bool fits = fits_screen_limits(limits, width, height);
  if (st.sharp_text()) {
    if (fits) return {true, std::nullopt};
    return {false, std::string("host.sharp_text_unavailable")};
  }
  // Otherwise tiles serve as the way to full colour, for a viewer with profile 2 limits that asked
  // for 4:4:4 and has no quality levels. Everything else is video.
  return {limits.version >= 2 && fits && st.chroma_444() && !has_feature(s.features, kFeatureQualityLevels),
          std::nullopt};
}

// Prepares a stream and leaves it pending. Running entries are not touched: with a mode other than
// Choose, the stream named by replaces keeps going until start_finished sees the new one run. A
// caller that wants a plain restart removes the display first.
void SessionDisplayStreams::start_stream(SessionMedia& s, std::uint32_t display, const HostDisplayLayout& layout,
                                         StreamMode mode, std::uint8_t replaces, bool restart) {
  auto& table = s.streams;
  // 1. A free stream id: none used by a stream or a pending start.
  const auto in_use = [&](std::uint8_t id) {
    return std::any_of(table.entries.begin(), table.entries.end(), [&](const auto& e) { return e.stream == id; }) ||
           std::any_of(table.pending_starts.begin(), table.pending_starts.end(),
                       [&](const auto& p) { return p.stream == id; });
  };
  std::optional<std::uint8_t> free_id;
  // Tries all 256 ids, beginning after the last one given out, with the cast wrapping around: from
  // 250, step 10 gives 260, which is id 4. Starting there puts off the reuse of an id that was
  // just freed.
  for (unsigned i = 0; i < 256; ++i) {
    const auto id = static_cast<std::uint8_t>(table.next_stream_id + i);
    if (!in_use(id)) {
      free_id = id;
      break;
    }
  }
  if (!free_id) {
    // Taking an id in use would send commands and stops to the wrong stream.
    kDisplayLog.warn("no free display stream id", kova_rt::log::kv("display", display));
    return;
  }
  const std::uint8_t stream = *free_id;
  table.next_stream_id = static_cast<std::uint8_t>(stream + 1);
  // 2. Epoch.
  const std::uint32_t epoch = table.stream_epoch++;
  // 3. Capture size.
  const PixelSize capture = capture_size(layout, display);
  const auto& hello = hello_of(s);
  const auto& st = s.settings;
  // 4. Mode.
  bool tiles = false;
  if (mode == StreamMode::Choose) {
    const ModeChoice choice = choose_mode(s, capture.width, capture.height);
    tiles = choice.tiles;
    if (choice.notice) queue_info_notice(s, "host.sharp_text_unavailable");
  } else {
    tiles = mode == StreamMode::Tiles;
  }
  // Overrides a fixed Tiles mode too: without screen capabilities there are no limits to draw
  // tiles by.
  if (!hello.has_screen_caps()) tiles = false;

  DisplayStreamRequest request;
  request.display = display;
  request.epoch = epoch;
  request.frame_byte = stream;
  request.long_term_references = kLongTermReferences;
  // At least one pixel, so a display of unknown size still takes part in the sharing.
  std::uint64_t pixels = std::uint64_t{std::max<std::uint32_t>(capture.width, 1)} *
                         std::max<std::uint32_t>(capture.height, 1);
  std::optional<PixelSize> scaled;
  const std::uint32_t fps = frame_rate_cap(st.max_fps(), s.viewer_max_fps);
  const std::uint32_t rate = session_video_rate(st.max_kbps(), s.flow_target);
  if (tiles) {
    // 5. Tiles.
    kova::v1::ScreenCaps caps = effective_screen_caps(hello.screen_caps(), s.features);
    // effective_screen_caps leaves the viewer's tile count in place, so below level 2 it is
    // cleared here, which screen_limits reads as not stated.
    if (!(has_feature(s.features, kDisplayScreenFeature) && s.features.at(kDisplayScreenFeature) >= 2)) {
      caps.set_max_tiles(0);
    }
    request.source = ScreenCaptureSource{std::move(caps)};
  } else {
    // 6. Codecs in the viewer's order, the preferred one swapped to the front.
    VideoCaptureSource video;
    for (const auto& d : hello.decoders()) {
      const auto c = static_cast<std::int32_t>(d.codec());
      if (c >= 0 && c <= 4) video.codecs.push_back(static_cast<std::uint32_t>(c));
    }
    const auto pref = static_cast<std::int32_t>(st.codec_preference());
    if (pref >= 0 && pref <= 4) {
      auto it = std::find(video.codecs.begin(), video.codecs.end(), static_cast<std::uint32_t>(pref));
      // A swap, not a rotation: codecs 1, 2, 3 with 3 preferred become 3, 2, 1. A preferred codec
      // that the viewer cannot decode changes nothing.
      if (it != video.codecs.end()) std::iter_swap(video.codecs.begin(), it);
    }
    // 7. 4:4:4.
    if (st.chroma_444()) {
      bool want = true;
      if (has_feature(s.features, kFeatureQualityLevels)) {
        using C = SessionMedia::Chroma;
        // With quality levels, 4:4:4 needs the best preset and must not have been decided against
        // before.
        if (st.quality() != kova::v1::QualityPreset::QUALITY_PRESET_BEST || s.chroma == C::Off) {
          want = false;
        } else if (s.chroma == C::Undecided) {
          // The frame rate counts by its square root relative to 30 and is capped at 120.
          // 1920x1080 at 60 frames alone needs about 2 x 2,073,600 x 0.6 x 1.41, or 3.5 million
          // bits per second.
          const double root = std::sqrt(static_cast<double>(std::min<std::uint32_t>(fps, 120)) / 30.0);
          std::uint64_t others = 0;
          for (const auto& e : table.entries) {
            if (!e.tiles) others += e.pixels;
          }
          others = std::max<std::uint64_t>(others, 1);
          const double need = 2 * std::max(static_cast<double>(pixels) * 0.6 * root,
                                           static_cast<double>(others) * 0.6 * root);
          want = need <= static_cast<double>(rate);
          // Decided once and kept for the session, so later starts follow the same answer until
          // restart_with_chroma changes it.
          s.chroma = want ? C::On : C::Off;
        }
      }
      if (want && has_feature(s.features, kFeatureChroma444) && !video.codecs.empty()) {
        std::uint32_t depth = 0;
        bool any = false;
        for (const auto& d : hello.decoders()) {
          // Just the first codec is examined, since that is the one put forward after the swap.
          // The highest bit depth among its 4:4:4 decoders is taken, and at least 8 is asked for.
          if (static_cast<std::uint32_t>(d.codec()) != video.codecs.front()) continue;
          const auto& ch = d.chroma();
          if (std::find(ch.begin(), ch.end(), kova::v1::Chroma::CHROMA_444) == ch.end()) continue;
          any = true;
          depth = std::max(depth, d.max_bit_depth());
        }
        if (any) {
          request.chroma_444 = true;
          request.bit_depth = std::max<std::uint32_t>(8, depth);
        }
      }
      // A viewer that cannot speak quality levels asked for 4:4:4 and gets
      // 4:2:0 video (its decoders or features leave no 4:4:4): it is told so.
      // With quality levels the host's own rate decision chooses 4:2:0.
      if (!request.chroma_444 && !has_feature(s.features, kFeatureQualityLevels)) {
        queue_info_notice(s, "host.true_color_unavailable");
      }
    }
    // 8. Viewport scaling.
    if (has_feature(s.features, kFeatureViewport)) {
      auto vp = s.viewports.find(display);
      if (vp != s.viewports.end()) {
        scaled = viewport_encode_target(capture, vp->second);
        // From here on the stream counts with its encoded size, so a scaled display takes a
        // smaller share of the rate.
        if (scaled) pixels = encode_pixels(capture, scaled);
      }
    }
    request.encode_size = scaled;
    request.source = std::move(video);
    // The frames come straight onto the session's media queue; when the
    // daemon lets go of the sink the stream has ended.
    if (s.media_tx) {
      // The callback copies the post function and both ids, so it does not depend on the session's
      // media state still being there when the stream ends.
      request.frames = std::make_shared<FrameSink>(
          *s.media_tx, [post = s.display_posts.stream_ended, display, stream](std::optional<HostError> reason) {
            if (post) (void)post(display, stream, std::move(reason));
          });
    }
  }
  // 9. The pending start.
  PendingDisplayStart p;
  p.display = display;
  p.stream = stream;
  p.pixels = pixels;
  p.scaled = scaled;
  // A start with a fixed mode counts as a switch, which affects the pixel total, the go-ahead of
  // the tile writer and the removal of the old stream.
  p.switching = mode != StreamMode::Choose;
  p.replaces = replaces;
  p.restart = restart;
  p.low_latency = low_latency_wanted(st, s.features);
  p.tiles = tiles;
  p.epoch = epoch;
  table.pending_starts.push_back(p);
  // 10, 11. Frame rate and the stream's share of the rate.
  request.fps = fps;
  // The pending start is already in the table, so its own pixels are part of the total. A
  // switching start is not counted there, but the stream it replaces is.
  request.bitrate = rate_share(rate, pixels, display_pixel_total(table));
  request.low_latency = p.low_latency;
  // 12. The start runs detached; its outcome comes back as an event.
  DisplayStartOutcome base;
  // Filled in before the start runs, so that even a failure can be matched to its pending start by
  // display and stream.
  base.display = display;
  base.stream = stream;
  base.epoch = epoch;
  base.tiles = tiles;
  (void)kova_rt::spawn(s.executor,
                       desktop_task(
                           desktop_user(s),
                           [&](Desktop& d) {
                             // The coroutine takes the request, the outcome and the post function
                             // by value, so it keeps no reference to this call or to the session.
                             return display_start_task(d, std::move(request), std::move(base),
                                                       s.display_posts.start_result);
                           },
                           [&] { return display_start_without_desktop(std::move(base), s.display_posts.start_result); }),
                       "display-start");
}

// Turns a pending start into a running entry and returns whether one was made. The pending start
// is removed on failure too, so a retry begins from scratch.
bool SessionDisplayStreams::start_finished(SessionMedia& s, DisplayStartOutcome& r) {
  auto& pending = s.streams.pending_starts;
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const auto& p) { return p.display == r.display && p.stream == r.stream; });
  if (it == pending.end()) {
    // The display went while its capture started.
    if (r.outcome && *r.outcome) (void)(*r.outcome)->commands.try_send(stream_command::Stop{});
    return false;
  }
  // Moved out before the erase, because its early frames and sizes are still needed for the entry.
  PendingDisplayStart p = std::move(*it);
  pending.erase(it);
  if (!r.outcome || !*r.outcome) return false;
  DisplayStreamHandle& handle = **r.outcome;
  const kova_rt::Instant now = now_of(s);

  DisplayStreamEntry e;
  e.display = p.display;
  e.stream = p.stream;
  e.epoch = p.epoch;
  e.tiles = p.tiles;
  e.low_latency = p.low_latency;
  e.commands = handle.commands;
  e.pixels = p.pixels;
  // Read from the current layout, as the display's mode may have changed while the capture was
  // starting.
  if (s.display_service) e.capture = capture_size(s.display_service->current_layout(), p.display);
  if (auto vp = s.viewports.find(p.display); vp != s.viewports.end()) e.viewport = vp->second;
  if (p.tiles) {
    e.size_mode = DisplayStreamEntry::SizeMode::Tiles;
  } else if (p.scaled) {
    e.size_mode = DisplayStreamEntry::SizeMode::Scaled;
    e.scaled = *p.scaled;
  }
  e.live_resize = handle.info && handle.info->resizable;
  // A restart counts as a resize, so apply_encode_size waits out its hold-off before it restarts
  // the same display again.
  if (p.restart) e.last_resize = now;
  e.cell = handle.cell;
  // Restarts up to now are covered by the announcement below; frame_ready announces again when the
  // count moves on.
  e.announced = handle.cell ? handle.cell->restarts() : 0;

  // The kind of items the handle carries, not the mode that was asked for, decides between the
  // video path and a tile writer.
  if (!std::holds_alternative<kova_rt::mpsc::Receiver<TileTransaction>>(handle.items)) {
    // A video stream: its frames reach the loop through the sink of its
    // request; with adaptive display the loop watches their bit rate. Told
    // before the loop sends the stream's first frame (those that came early
    // waited for this), so before its first datagram.
    queue_video_start(s, e, handle.info);
    if (s.adaptive) e.rates.emplace(now, s.adaptive->video_window);
    e.early_frames = std::move(p.early_frames);
  } else {
    ScreenUpdateWriterInputs in(std::move(std::get<kova_rt::mpsc::Receiver<TileTransaction>>(handle.items)),
                                s.outbound);
    in.posts = s.display_posts;
    in.link = s.link;
    in.sent_bytes = s.screen_update_bytes;
    in.clock = s.clock;
    in.adaptive = s.adaptive;
    in.pixels = p.pixels;
    in.cell = handle.cell;
    in.display = p.display;
    in.stream = p.stream;
    // A switching start draws only once the stream it replaces may stop.
    in.go_ahead = p.switching;
    e.task = kova_rt::spawn(s.executor, screen_update_writer(std::move(in)), "screen-update-writer");
  }
  // Added before the old stream is looked up, as push_back may move the entries and make an
  // earlier iterator invalid.
  s.streams.entries.push_back(std::move(e));
  if (p.switching) {
    auto& entries = s.streams.entries;
    auto old = std::find_if(entries.begin(), entries.end(),
                            [&](const auto& x) { return x.display == p.display && x.stream == p.replaces; });
    // Nothing is left to do if the replaced stream ended by itself in the meantime. Otherwise it
    // is closed only now, so the display is not left without a stream during the switch.
    if (old != entries.end() && old->stream != p.stream) {
      DisplayStreamEntry gone = std::move(*old);
      entries.erase(old);
      close_stream(s, gone);
    }
  }
  update_video_target(s);
  return true;
}

// Call before a video frame is sent on. If the encoder has restarted since the last announcement,
// the viewer first gets a new stream start with the new codec and size. Several restarts between
// two frames lead to one announcement, for the latest.
void SessionDisplayStreams::frame_ready(SessionMedia& s, std::uint8_t stream) {
  DisplayStreamEntry* e = s.streams.find_stream(stream);
  if (!e || e->tiles || !e->cell) return;
  const std::uint64_t restarts = e->cell->restarts();
  if (restarts == e->announced) return;
  e->announced = restarts;
  queue_video_start(s, *e, e->cell->restarted());
}

void SessionDisplayStreams::stream_gone(SessionMedia& s, std::uint32_t display, std::uint8_t stream) {
  auto& entries = s.streams.entries;
  // Both ids must match, so a late report about an ended stream does not take down the one that
  // replaced it on the same display.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.display == display && e.stream == stream; });
  if (it == entries.end()) return;
  DisplayStreamEntry e = std::move(*it);
  entries.erase(it);
  close_stream(s, e);
}

void SessionDisplayStreams::set_mode(SessionMedia& s, std::uint32_t display, std::uint8_t stream, bool tiles,
                                     const HostDisplayLayout& layout) {
  // Marks the running stream as about to be replaced. It goes on sending until start_finished
  // closes it.
  if (auto* e = s.streams.find(display)) e->change_pending = true;
  start_stream(s, display, layout, tiles ? StreamMode::Tiles : StreamMode::Video, stream, false);
}

void SessionDisplayStreams::stop_stream(SessionMedia& s, std::uint32_t display) { remove_display(s, display); }

// Stops just the companion of a stream; the stream itself keeps running. Does nothing if either is
// already gone.
void SessionDisplayStreams::stop_companion(SessionMedia& s, std::uint32_t display, std::uint8_t stream) {
  auto& entries = s.streams.entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.display == display && e.stream == stream; });
  if (it == entries.end() || !it->companion) return;
  std::optional<StreamCommandSender> commands = std::move(it->companion->commands);
  stop_one(s, it->companion->stream, commands, it->companion->task);
  it->companion.reset();
}

void SessionDisplayStreams::run_display_stream(SessionMedia& s, std::uint32_t display, const HostDisplayLayout& layout,
                                               std::optional<bool> fixed_tiles) {
  // Without a fixed value the mode is left to choose_mode.
  const StreamMode mode =
      fixed_tiles ? (*fixed_tiles ? StreamMode::Tiles : StreamMode::Video) : StreamMode::Choose;
  start_stream(s, display, layout, mode, 0, false);
}

// Sends the viewer the current displays together with the ids that are streaming, the latter taken
// from the stream table and not from the layout.
void SessionDisplayStreams::sync_streams(SessionMedia& s, const HostDisplayLayout& layout) {
  // The displays as the Mac described them, names, modes and all; only a
  // service without the Mac's report falls back to what the layout holds.
  kova::v1::DisplayLayout out;
  if (layout.reported) {
    out.set_displays(layout.reported->displays());
  } else {
    for (const auto& d : layout.displays) {
      kova::v1::DisplayInfo info;
      info.set_id(d.id);
      info.set_primary(d.primary);
      if (d.current_mode) {
        kova::v1::Rect frame;
        frame.set_width(d.current_mode->width);
        frame.set_height(d.current_mode->height);
        info.set_frame(std::move(frame));
      }
      out.mutable_displays()->push_back(std::move(info));
    }
  }
  out.set_generation(layout.generation);
  std::vector<std::uint32_t> streaming;
  const auto add = [&](std::uint32_t id) {
    // A display in the middle of a switch has both an entry and a pending start, but must be
    // listed once.
    if (std::find(streaming.begin(), streaming.end(), id) == streaming.end()) streaming.push_back(id);
  };
  for (const auto& e : s.streams.entries) add(e.display);
  for (const auto& p : s.streams.pending_starts) add(p.display);
  for (const auto& [id, record] : s.restart_records) {
    // A display that waits for its capture to restart is still listed, as long as it is wanted and
    // present, so the viewer does not take the pause for an end.
    if (record.restarting && shown(s, id) && layout.find(id)) add(id);
  }
  for (const std::uint32_t id : streaming) out.mutable_streaming()->push_back(id);
  kova::v1::HostMessage m;
  m.set_layout(std::move(out));
  queue_host_message(s.outbound, std::move(m));
}

// Brings the streams in line with a new layout: sizes first, then the removal of vanished
// displays, then a replacement if nothing the viewer wanted is left. The order matters, since the
// fallback test needs the table after the removals.
void SessionDisplayStreams::on_displays_changed(SessionMedia& s, const HostDisplayLayout& layout) {
  const kova_rt::Instant now = now_of(s);
  s.streams.layout_generation = layout.generation;
  bool changed = false;
  for (auto& e : s.streams.entries) {
    if (e.size_mode == DisplayStreamEntry::SizeMode::Tiles) continue;
    const HostDisplay* d = layout.find(e.display);
    // A display without a usable mode keeps its last known size, so the sharing does not work with
    // zeros.
    if (!d || !d->current_mode || d->current_mode->width == 0 || d->current_mode->height == 0) continue;
    e.capture = *d->current_mode;
    const std::uint64_t pixels =
        e.size_mode == DisplayStreamEntry::SizeMode::Scaled && e.scaled.width != 0 && e.scaled.height != 0
            ? encode_pixels(e.capture, e.scaled)
            : std::uint64_t{std::max<std::uint32_t>(e.capture.width, 2)} * std::max<std::uint32_t>(e.capture.height, 2);
    if (pixels != e.pixels) changed = true;
    e.pixels = pixels;
  }
  std::vector<std::uint32_t> gone;
  // The ids are gathered first because remove_display erases from the very lists that are walked
  // here.
  const auto collect = [&](std::uint32_t id) {
    if (!layout.find(id) && std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
  };
  for (const auto& e : s.streams.entries) collect(e.display);
  for (const auto& p : s.streams.pending_starts) collect(p.display);
  for (const std::uint32_t id : gone) remove_display(s, id);
  if (!gone.empty()) changed = true;

  const bool any_shown_present = std::any_of(s.wanted_displays.begin(), s.wanted_displays.end(),
                                             [&](std::uint32_t id) { return layout.find(id) != nullptr; });
  const HostDisplay* fallback = nullptr;
  // A fallback is chosen only if nothing runs or is starting, the viewer wanted some display and
  // none of those is present. A viewer that chose no display is not given one.
  if (s.permissions.view && s.streams.entries.empty() && s.streams.pending_starts.empty() &&
      !s.wanted_displays.empty() && !any_shown_present && !layout.displays.empty()) {
    auto primary = std::find_if(layout.displays.begin(), layout.displays.end(), [](const auto& d) { return d.primary; });
    // The primary display, or the first in the layout if none is marked primary.
    fallback = primary != layout.displays.end() ? &*primary : &layout.displays.front();
  }
  if (fallback) {
    const std::uint32_t id = fallback->id;
    kDisplayLog.info("shown display gone: showing the primary display", kova_rt::log::kv("display", id),
                     kova_rt::log::kv("gone", fmt::format("{}", fmt::join(s.wanted_displays, ","))));
    start_stream(s, id, layout, StreamMode::Choose, 0, false);
    // Replaced after the log line above, which still names the old selection. The new one is also
    // stored, so the session goes on with the display it now shows.
    s.wanted_displays = {id};
    if (s.store_inherited_selection) s.store_inherited_selection(s.wanted_displays);
    apply_encode_size(s, now);
    update_video_load(s);
    update_video_target(s);
  } else {
    // Updates the rates itself for the sizes it changes; the block below covers changes that come
    // from the layout.
    apply_encode_size(s, now);
    if (changed) {
      update_video_load(s);
      update_video_target(s);
    }
  }
  if (s.permissions.view) sync_streams(s, layout);
}

// Fits each video stream to its viewport. An encoder that can resize gets a command; the others
// are removed and started again, which is why they are gathered first and handled after the loop.
// Tile streams are not scaled.
void SessionDisplayStreams::apply_encode_size(SessionMedia& s, kova_rt::Instant now) {
  std::vector<std::uint32_t> restarts;
  bool changed = false;
  for (auto& e : s.streams.entries) {
    if (e.size_mode == DisplayStreamEntry::SizeMode::Tiles) continue;
    const PixelSize native{std::max<std::uint32_t>(e.capture.width, 2), std::max<std::uint32_t>(e.capture.height, 2)};
    auto vp = s.viewports.find(e.display);
    const std::optional<PixelSize> target =
        viewport_encode_target(e.capture, vp == s.viewports.end() ? std::nullopt : std::optional(vp->second));
    const bool scaled_now = e.size_mode == DisplayStreamEntry::SizeMode::Scaled;
    if (!target) {
      // Already at native size with no reason to scale.
      if (!scaled_now) continue;
    } else {
      if (scaled_now && e.scaled == *target) continue;
      const std::uint32_t current =
          scaled_now ? fit_encode_size(native.width, native.height, e.scaled).width : native.width;
      const std::uint32_t next = fit_encode_size(native.width, native.height, *target).width;
      // The distance works in both directions without going below zero. From 1920 wide, a change
      // of 191 is skipped and one of 192 goes through. Returning to native size does not pass this
      // test.
      const std::uint32_t diff = current > next ? current - next : next - current;
      // Less than a 10 % change in width is not worth a new encode size.
      if (std::uint64_t{diff} * 10 < std::uint64_t{current}) continue;
    }
    // A change inside the hold-off is skipped, not queued: it takes effect at a later call of this
    // function. A clock that went backwards also counts as too soon.
    if (e.last_resize && (now < *e.last_resize || now - *e.last_resize < kResizeHoldOff)) continue;
    e.size_mode = target ? DisplayStreamEntry::SizeMode::Scaled : DisplayStreamEntry::SizeMode::Native;
    e.scaled = target.value_or(PixelSize{});
    e.last_resize = now;
    if (e.live_resize) {
      const PixelSize size = fit_encode_size(e.capture.width, e.capture.height, target);
      kDisplayLog.debug("encode size", kova_rt::log::kv("display", e.display),
                        kova_rt::log::kv("max_size", target ? fmt::format("{}x{}", target->width, target->height)
                                                            : std::string("none")),
                        kova_rt::log::kv("size", fmt::format("{}x{}", size.width, size.height)));
      send_stream_command(e, stream_command::Resize{target});
      // The new size changes the stream's weight, so load and targets are worked out again after
      // the loop.
      e.pixels = area(size);
      changed = true;
    } else {
      restarts.push_back(e.display);
    }
  }
  if (!restarts.empty()) {
    const HostDisplayLayout layout = s.display_service ? s.display_service->current_layout() : HostDisplayLayout{};
    for (const std::uint32_t id : restarts) {
      kDisplayLog.debug("restarting the display for a new encode size", kova_rt::log::kv("display", id));
      remove_display(s, id);
      // The mode is chosen afresh, and the restart mark makes the new entry begin its own
      // hold-off.
      start_stream(s, id, layout, StreamMode::Choose, 0, true);
    }
    sync_streams(s, layout);
    update_video_load(s);
    update_video_target(s);
  } else if (changed) {
    update_video_load(s);
    update_video_target(s);
  }
}

void SessionDisplayStreams::reset_streams(SessionMedia& s) {
  // Starts still under way are forgotten here, so their captures are stopped when the outcomes
  // arrive.
  s.streams.pending_starts.clear();
  s.restart_records.clear();
  std::vector<std::uint32_t> displays;
  // Copied first, since remove_display changes the entries.
  for (const auto& e : s.streams.entries) displays.push_back(e.display);
  for (const std::uint32_t id : displays) remove_display(s, id);
}

void SessionDisplayStreams::schedule_capture_restart(SessionMedia& s, std::uint32_t display) {
  auto it = s.restart_records.find(display);
  if (it == s.restart_records.end()) return;
  auto& attempts = it->second.attempts;
  if (attempts != kU32Max) ++attempts;
  // Attempts is at least 1 here, so the exponent cannot go below 0. The waits are 2, 4 and 8
  // seconds, then 15, because the fourth would be 16 and is cut.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts, 4) - 1;
  const auto wait = std::min(std::chrono::seconds(2 << exponent), std::chrono::seconds(15));
  kDisplayLog.info("capture restart scheduled", kova_rt::log::kv("display", display),
                   kova_rt::log::kv("attempt", attempts), kova_rt::log::kv("wait", fmt::format("{}s", wait.count())));
  if (!s.clock) return;
  (void)kova_rt::spawn(s.executor, capture_restart_timer(*s.clock, wait, s.display_posts.restart_due, display),
                       "capture-restart");
}

// Schedules another try after a failed start, and returns false once it gives up. Four tries
// follow at 2, 4, 8 and 16 seconds; the fifth failure ends it.
bool SessionDisplayStreams::retry_start(SessionMedia& s, std::uint32_t display, const HostError& error) {
  std::uint32_t& count = s.restart_counts[display];
  const std::uint32_t before = count;
  if (count != kU32Max) ++count;
  // Giving up also forgets the count, so a later start of the display has its full number of tries
  // again. A display that is no longer wanted is not retried at all.
  if (count > 4 || !shown(s, display)) {
    s.restart_counts.erase(display);
    return false;
  }
  const auto wait = std::chrono::seconds(2 << before);
  kDisplayLog.info(fmt::format("capture start failed ({}): retrying", error.display()),
                   kova_rt::log::kv("display", display), kova_rt::log::kv("attempt", count),
                   kova_rt::log::kv("wait", fmt::format("{}s", wait.count())));
  if (s.clock) {
    (void)kova_rt::spawn(s.executor, capture_restart_timer(*s.clock, wait, s.display_posts.restart_due, display),
                         "capture-retry");
  }
  return true;
}

void SessionDisplayStreams::restart_with_chroma(SessionMedia& s, bool chroma_444) {
  // Set before the restarts below, because start_stream reads this decision when it builds the
  // request.
  s.chroma = chroma_444 ? SessionMedia::Chroma::On : SessionMedia::Chroma::Off;
  std::vector<std::uint32_t> displays;
  for (const auto& e : s.streams.entries) {
    // Tile streams are left running, as the chroma decision concerns video encoders.
    if (!e.tiles) displays.push_back(e.display);
  }
  if (displays.empty()) return;
  const HostDisplayLayout layout = s.display_service ? s.display_service->current_layout() : HostDisplayLayout{};
  for (const std::uint32_t id : displays) {
    remove_display(s, id);
    start_stream(s, id, layout, StreamMode::Choose, 0, true);
  }
  sync_streams(s, layout);
  update_video_load(s);
  update_video_target(s);
}

// Counts running video streams alone: unlike display_pixel_total, tiles and pending starts are
// left out.
std::uint64_t SessionDisplayStreams::video_pixels(SessionMedia& s) {
  std::uint64_t total = 0;
  for (const auto& e : s.streams.entries) {
    if (!e.tiles) total += e.pixels;
  }
  return total;
}

// Waits and then posts the display's id; the restart itself is up to whoever receives it. The
// clock is held by reference and must outlive the wait.
boost::asio::awaitable<void> capture_restart_timer(kova_rt::Clock& clock, kova_rt::Duration delay,
                                                   std::function<bool(std::uint32_t)> post, std::uint32_t display) {
  co_await kova_rt::sleep_for(clock, delay);
  if (post) (void)post(display);
}

}  // namespace kova_session
