/*
 * Runs one live screen capture per CaptureStream on top of a CaptureBackend. start_stream works
 * out the picture size, asks the backend what may be shared, builds the stream with its output,
 * and fills the handle only once the backend has confirmed the start. Backend answers arrive
 * through callbacks, which OneShot turns into bounded waits. While the stream lives, StreamControl
 * changes its rate and size; stop_stream first shuts off control and output, then the backend
 * stream, so the sink hears nothing after it returns.
 */
#include "kova_host_macos/capture/capture.hpp"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/capture/output.hpp"

namespace kova_host_macos::capture {
namespace {

// A completion handed from a backend thread to the waiting caller.
template <typename T>
class OneShot {
 public:
  // The first value wins; a second completion is dropped.
  void set(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_.emplace(std::move(value));
    cv_.notify_all();
  }
  // None when nothing came within `wait`.
  std::optional<T> wait_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // The predicate covers a value that was set before the wait began as well as spurious
    // wake-ups. The value is moved out below, so a slot serves a single wait.
    cv_.wait_for(lock, wait, [&] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Keeps the rate within 1 to 240, so 0 becomes 1 and 500 becomes 240.
std::uint32_t frame_rate_of(std::uint32_t rate) { return rate == 0 ? 1 : std::min<std::uint32_t>(rate, 240); }

// Rounds down to an even side of at least 2: 1081 gives 1080, and 0 or 1 gives 2.
std::uint32_t even_side(std::uint32_t v) { return v < 3 ? 2 : (v & ~1u); }

const char* const kScreenRecordingOff =
    "Screen Recording is off: viewers see no picture or sound. Turn on Orvane Kova Host in System Settings › "
    "Privacy & Security › Screen & System Audio Recording.";

}  // namespace

// Shrinks the display to fit the configured box with its aspect ratio kept, and never enlarges it.
// With fit 0, a zero limit or a display that already fits, the display's own size comes back.
// Otherwise 2560 × 1440 in a box of 1366 × 768 is held by the height: the width is 768 × 2560 /
// 1440 = 1365, made even as 1364, so the result is 1364 × 768.
Size capture_size(std::uint32_t display_width, std::uint32_t display_height, const CaptureConfig& config) {
  // At least 2, so the divisions by W and H below can't divide by zero. 64 bits hold the product
  // of any two 32-bit sides.
  const std::uint64_t W = std::max<std::uint32_t>(display_width, 2);
  const std::uint64_t H = std::max<std::uint32_t>(display_height, 2);
  const std::uint64_t w = config.max_width, h = config.max_height;
  if (config.fit == 0 || w == 0 || h == 0 || (W <= w && H <= h))
    return Size{static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H)};
  std::uint64_t width = 0, height = 0;
  // Compares w / W with h / H by cross-multiplying, which avoids rounding; the smaller ratio
  // decides which side fills the box.
  if (w * H <= h * W) {
    width = std::min(W, w);
    height = std::min(H, w * H / W);
  } else {
    width = std::min(W, h * W / H);
    height = std::min(H, h);
  }
  width = std::max<std::uint64_t>(width & ~1ull, 2);
  height = std::max<std::uint64_t>(height & ~1ull, 2);
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Keeps its own copy of the configuration, which the setters compare with and send whole on each
// change.
StreamControl::StreamControl(std::shared_ptr<BackendStream> stream, const BackendConfig& config)
    : stream_(std::move(stream)), config_(std::make_unique<BackendConfig>(config)) {}
StreamControl::~StreamControl() = default;

// Sends an update only while the stream is live and the clamped rate differs, so repeating a rate
// costs nothing. The lock is held across the backend call, which keeps updates in order and lets
// stop_stream wait for one in progress.
void StreamControl::set_frame_rate(std::uint32_t rate) {
  std::lock_guard lock(mu_);
  if (!live_) return;
  const std::uint32_t r = frame_rate_of(rate);
  if (r == config_->frame_rate) return;
  config_->frame_rate = r;
  ++updates_;
  stream_->update_configuration(*config_);
}

// True only when an update was sent. Sizes are compared after rounding, so asking for 1281 × 721
// while at 1280 × 720 changes nothing and returns false.
bool StreamControl::set_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mu_);
  if (!live_) return false;
  const std::uint32_t w = even_side(width), h = even_side(height);
  if (w == config_->width && h == config_->height) return false;
  config_->width = w;
  config_->height = h;
  ++updates_;
  stream_->update_configuration(*config_);
  return true;
}

// The last size requested through this object, not one the backend has confirmed; it can still be
// read after the stream stopped.
std::uint32_t StreamControl::width() const {
  std::lock_guard lock(mu_);
  return config_->width;
}
std::uint32_t StreamControl::height() const {
  std::lock_guard lock(mu_);
  return config_->height;
}
std::uint32_t StreamControl::frame_rate() const {
  std::lock_guard lock(mu_);
  return config_->frame_rate;
}
std::uint64_t StreamControl::update_count() const {
  std::lock_guard lock(mu_);
  return updates_;
}

CaptureStream::CaptureStream(std::shared_ptr<CaptureBackend> backend, std::shared_ptr<display::DisplayPort> displays,
                             std::vector<std::string> exclusion, std::uint32_t queue_depth, bool full_colour)
    : backend_(std::move(backend)),
      displays_(std::move(displays)),
      exclusion_(std::move(exclusion)),
      queue_depth_(queue_depth),
      full_colour_(full_colour) {}

CaptureStream::~CaptureStream() { stop_stream(*this); }

std::expected<void, MacError> start_stream(CaptureStream& handle, const CaptureConfig& config,
                                           std::unique_ptr<StreamSink> sink) {
  // A handle holds one stream at most, so a running one is stopped first, even if the new start
  // then fails.
  stop_stream(handle);
  auto device = [](std::string text) { return std::unexpected(MacError{MacError::Kind::Device, std::move(text)}); };

  if (!handle.backend_->screen_capture_access())
    return std::unexpected(MacError{MacError::Kind::PermissionMissing, kScreenRecordingOff});

  const auto displays = display::active_displays(*handle.displays_);
  const auto shown = std::find_if(displays.begin(), displays.end(),
                                  [&](const display::ActiveDisplay& d) { return d.display_id == config.display; });
  if (shown == displays.end()) return device(fmt::format("no display {}", config.display));
  const Size size = capture_size(shown->pixel_width, shown->pixel_height, config);

  // Shared with the callback, so an answer that comes after the wait ran out still finds a live
  // slot to write to.
  auto content_slot = std::make_shared<OneShot<std::expected<ShareableContent, std::string>>>();
  handle.backend_->shareable_content(
      [content_slot](std::expected<ShareableContent, std::string> c) { content_slot->set(std::move(c)); });
  auto content = content_slot->wait_for(handle.completion_wait);
  if (!content) return device("ScreenCaptureKit did not answer");
  // The outer optional tells whether an answer came in time, the inner value whether it was an
  // error. Silence counts as a device failure, an error as a missing permission.
  if (!*content)
    return std::unexpected(
        MacError{MacError::Kind::PermissionMissing, fmt::format("screen capture unavailable: {}", content->error())});
  const ShareableContent& shareable = **content;
  if (std::find(shareable.displays.begin(), shareable.displays.end(), config.display) == shareable.displays.end())
    return device("display not shareable");

  std::vector<std::uint64_t> excluded;
  for (const ShareableWindow& w : shareable.windows) {
    // Each exclusion entry is a prefix of a bundle id. An empty entry is skipped because every
    // string starts with it, which would exclude every window.
    const bool match = std::any_of(handle.exclusion_.begin(), handle.exclusion_.end(), [&](const std::string& p) {
      return !p.empty() && w.bundle_id.starts_with(p);
    });
    if (match) excluded.push_back(w.id);
  }

  BackendConfig bc;
  bc.width = size.width;
  bc.height = size.height;
  bc.frame_rate = frame_rate_of(config.frame_rate);
  // Only video without full colour gets 4:2:0 frames. Everything else gets BGRA, which the raw
  // path of StreamOutput needs when `video` is off.
  bc.pixel_format = (config.video && !handle.full_colour_) ? PixelBuffer::Format::Yuv420 : PixelBuffer::Format::Bgra;
  bc.shows_cursor = config.shows_cursor;
  bc.queue_depth = std::clamp<std::uint32_t>(handle.queue_depth_, 3, 8);
  bc.captures_audio = config.captures_audio;

  auto counters = std::make_shared<FrameCounters>();
  auto out = std::make_shared<output::StreamOutput>(std::move(sink), counters, config.display, !config.video);
  auto stream = handle.backend_->create_stream(config.display, excluded, bc, out);
  if (!stream) return device("the capture stream could not be created");

  // The backend was given `out` and may still call it after a failed start; disabling it makes
  // sure the sink is no longer reached.
  auto fail = [&](std::string text) {
    out->disable();
    return device(std::move(text));
  };
  if (auto e = stream->add_output(OutputType::Screen)) return fail(*e);
  if (config.captures_audio)
    if (auto e = stream->add_output(OutputType::Audio)) return fail(*e);

  auto started = std::make_shared<OneShot<std::optional<std::string>>>();
  stream->start([started](std::optional<std::string> e) { started->set(std::move(e)); });
  auto confirmed = started->wait_for(handle.completion_wait);
  if (!confirmed) return fail("ScreenCaptureKit did not confirm");
  // A value inside the answer is the error text; an empty inner optional means the stream started.
  if (*confirmed) return fail(**confirmed);

  // The handle is filled only from here on, so a failed start leaves it without a stream. The
  // control takes its copy of the pointer before the next line moves it away.
  handle.control_ = std::make_shared<StreamControl>(stream, bc);
  handle.stream_ = std::move(stream);
  handle.output_ = std::move(out);
  handle.counters_ = std::move(counters);
  return {};
}

// Does nothing when no stream runs, so it may be called repeatedly, and the destructor relies on
// that. The counters stay in the handle until the next successful start replaces them.
void stop_stream(CaptureStream& handle) {
  std::shared_ptr<BackendStream> stream = std::move(handle.stream_);
  handle.stream_.reset();
  if (!stream) return;
  {
    // Taking the control's lock waits for an update in progress; later setter calls see live_
    // cleared and leave the stream alone, even from a caller that still holds the control.
    std::lock_guard lock(handle.control_->mu_);
    handle.control_->live_ = false;
  }
  // Before the backend is asked to stop, so that samples and stop reports arriving during the
  // shutdown no longer reach the sink.
  handle.output_->disable();
  auto stopped = std::make_shared<OneShot<std::optional<std::string>>>();
  // The result is ignored and the wait is bounded, so a backend that never answers delays the stop
  // by completion_wait at most.
  stream->stop([stopped](std::optional<std::string> e) { stopped->set(std::move(e)); });
  (void)stopped->wait_for(handle.completion_wait);
  stream.reset();
  handle.output_.reset();
  handle.control_.reset();
}

}  // namespace kova_host_macos::capture
