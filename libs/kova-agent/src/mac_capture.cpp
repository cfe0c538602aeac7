// Capture start, stop and control over the table of video captures.
#include "kova_agent/mac_capture.hpp"
#include "kova_agent/screen.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kova_agent/mac_capture_pipeline.hpp"
#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_host_macos/encode/floor.hpp"
#include "kova_rt/log.hpp"

namespace kova_agent::mac_capture {

namespace {

const kova_rt::log::Logger kCaptureLog("kova_host::agent::mac_capture");

using kova_rt::log::kv;
namespace cap = kova_host_macos::capture;
namespace disp = kova_host_macos::display;
namespace enc = kova_host_macos::encode;
namespace fl = kova_host_macos::encode::floor;

// The host's own windows never appear in what viewers see.
const std::vector<std::string> kExcluded{"io.orvane.kova.host"};
constexpr std::uint32_t kVideoQueueDepth = 4;

// The permission flag is set only for errors that stem from a missing system permission; failures
// worded here leave it false.
CaptureFailure failure(std::string text, bool permission = false) { return {std::move(text), permission}; }

CaptureFailure from_mac(const MacError& e) { return {e.text(), e.is_permission_missing()}; }

CaptureFailure from_port(const kova_host_macos::MacError& e) { return from_mac(e); }

// The requested display, else the first main one.
std::optional<disp::ActiveDisplay> choose_display(const std::vector<disp::ActiveDisplay>& displays,
                                                  std::uint32_t id) {
  // An id that is not among the active displays falls through to the main one. With neither, the
  // result is empty and the start methods answer "no display".
  for (const auto& d : displays)
    if (d.display_id == id) return d;
  for (const auto& d : displays)
    if (d.main) return d;
  return std::nullopt;
}

// A clock that reads earlier than the start gives 0, since a negative count would wrap to a huge
// unsigned value.
std::uint64_t elapsed_ms(kova_rt::Instant from, kova_rt::Instant to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

// One running video capture. The stream and worker belong to this entry alone, while pipeline,
// control, floor and stats are shared with the sink or worker and may outlive it.
struct Captures::VideoCapture {
  std::unique_ptr<cap::CaptureStream> stream;
  std::shared_ptr<VideoPipeline> pipeline;
  std::shared_ptr<control::Control> control;
  std::shared_ptr<FloorBox> floor;
  std::shared_ptr<stats::VideoStats> stats;
  // Must be joined before the entry is destroyed, because destroying a joinable std::thread ends
  // the process. Entries therefore leave through retire().
  std::optional<std::thread> worker;
  // The display actually chosen, which may differ from the requested one; set_max_size looks it up
  // again by this id.
  std::uint32_t display = 0;
};

// One running lossless capture: the stream delivers frames through ScreenFrameSink into the shared
// path, and a tick thread works on that same path.
struct Captures::LosslessCapture {
  std::unique_ptr<cap::CaptureStream> stream;
  screen::SpawnedPath path;
};

// The lossless capture's sink: frames into the screen path while it runs and
// the session is on the console.
class ScreenFrameSink final : public cap::StreamSink {
 public:
  ScreenFrameSink(std::shared_ptr<screen::SharedScreenPath> path, std::shared_ptr<std::atomic<bool>> running,
                  ConsoleCheck on_console, const kova_rt::Clock* clock)
      : path_(std::move(path)), running_(std::move(running)), on_console_(std::move(on_console)), clock_(clock) {}

  void on_frame(const cap::CapturedFrame& frame) override {
    // Checked for each frame, so frames stop entering the path as soon as the running flag is
    // cleared or the session leaves the console. Without a console check the session counts as
    // being on it.
    if (!running_->load() || (on_console_ && !on_console_())) return;
    // Only raw pixels and BGRA buffers can be read here. Anything else leaves data null and the
    // frame is skipped.
    const std::uint8_t* data = nullptr;
    std::size_t length = 0, stride = 0;
    if (const auto* raw = std::get_if<cap::RawPixels>(&frame.pixels)) {
      data = raw->data;
      length = raw->length;
      stride = raw->bytes_per_row;
    } else if (const auto& buffer = std::get<std::shared_ptr<const cap::PixelBuffer>>(frame.pixels);
               buffer && buffer->format == cap::PixelBuffer::Format::Bgra) {
      data = buffer->bytes.data();
      length = buffer->bytes.size();
      stride = buffer->bytes_per_row;
    }
    if (data == nullptr) return;
    // An absent list and an empty one are different: absent means the capture did not say what
    // changed, empty means it reported no changed area.
    std::optional<std::span<const screen::Rect>> dirty;
    if (frame.dirty) {
      // rects_ is a member so that its storage is reused from frame to frame. The span below
      // points into it and holds until the next frame.
      rects_.clear();
      for (const cap::DirtyRect& r : *frame.dirty)
        rects_.push_back(screen::Rect{std::int32_t(std::min<std::uint32_t>(r.x, INT32_MAX)),
                                      std::int32_t(std::min<std::uint32_t>(r.y, INT32_MAX)),
                                      std::int32_t(std::min<std::uint32_t>(r.width, INT32_MAX)),
                                      std::int32_t(std::min<std::uint32_t>(r.height, INT32_MAX))});
      dirty = std::span<const screen::Rect>(rects_);
    }
    // The same lock guards the path in screen_control and update_capture, so a control message
    // cannot change it in the middle of a frame.
    std::lock_guard lock(path_->lock);
    path_->path.ingest_frame(std::span(data, length), stride, frame.width, frame.height, dirty, frame.capture_us,
                             clock_->now());
  }
  void on_audio(const float*, std::size_t, std::uint16_t, std::uint64_t) override {}
  // Nothing is sent from here; the error goes straight back to the caller.
  std::expected<void, kova_host_macos::MacError> on_stopped(const kova_host_macos::MacError& error) override {
    return std::unexpected(error);
  }

 private:
  std::shared_ptr<screen::SharedScreenPath> path_;
  std::shared_ptr<std::atomic<bool>> running_;
  ConsoleCheck on_console_;
  const kova_rt::Clock* clock_;
  std::vector<screen::Rect> rects_;
};

// Scales the display size down to fit the viewer, keeping the aspect ratio and never enlarging. A
// missing viewer size, or one with a zero side, means no limit.
std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                         std::optional<std::pair<std::uint32_t, std::uint32_t>> viewer) {
  // Both sides are at least 2, so the divisions below cannot divide by zero. The 64-bit type keeps
  // the products of two 32-bit sides from overflowing.
  const std::uint64_t W = std::max<std::uint32_t>(width, 2);
  const std::uint64_t H = std::max<std::uint32_t>(height, 2);
  if (!viewer || viewer->first == 0 || viewer->second == 0) return {W, H};
  const std::uint64_t w = viewer->first;
  const std::uint64_t h = viewer->second;
  if (W <= w && H <= h) return {W, H};
  std::uint64_t fw, fh;
  // Compares w/W with h/H by cross-multiplying, which avoids fractions; the smaller ratio decides.
  // For 2560x1600 into 1000x1000, 1600000 <= 2560000, so the width decides: 1000 by 1600000 / 2560
  // = 625. For 3024x1964 into 1920x1080 the height decides: 3265920 / 1964 gives 1662 by 1080.
  if (w * H <= h * W) {
    fw = std::min(W, w);
    fh = std::min(H, w * H / W);
  } else {
    fw = std::min(W, h * W / H);
    fh = std::min(H, h);
  }
  // Clearing the lowest bit makes each side even, so 1000x625 becomes 1000x624. The lower bound of
  // 2 catches a side that was rounded down to 0.
  fw = std::max<std::uint64_t>(fw & ~std::uint64_t{1}, 2);
  fh = std::max<std::uint64_t>(fh & ~std::uint64_t{1}, 2);
  return {static_cast<std::uint32_t>(fw), static_cast<std::uint32_t>(fh)};
}

// Keeps the order offered, since the first codec left is the one the encoder is configured with.
// Only neighbouring repeats are merged: 3, 1, 0, 1, 2 gives 1, 2, while 1, 2, 1 stays as it is.
std::vector<std::int32_t> video_codecs(const std::vector<std::int32_t>& requested) {
  std::vector<std::int32_t> out;
  for (const std::int32_t c : requested) {
    if (c != 1 && c != 2) continue;
    if (!out.empty() && out.back() == c) continue;
    out.push_back(c);
  }
  return out;
}

Captures::Captures(CaptureDeps deps) : deps_(std::move(deps)) {}

// Does not wait for the stop threads. They hold their own references to what they take apart and
// to the counter.
Captures::~Captures() { stop_all(); }

// The number of captures still being taken apart. The acquire load pairs with the decrement in the
// stop thread, so a caller that sees the count drop also sees the work done before it.
std::size_t Captures::stopping() const { return stopping_->load(std::memory_order_acquire); }

// Ends a capture that was already taken out of the table, so no other method can reach it any
// more. The control is told to stop right away; the parts that may block are left to a detached
// thread.
void Captures::retire(std::unique_ptr<VideoCapture> capture) {
  if (!capture) return;
  capture->control->stop();
  // The slow part: join the worker, stop the stream, let the picture go.
  auto finish = [](std::shared_ptr<control::Control> control, std::optional<std::thread> worker,
                   std::unique_ptr<cap::CaptureStream> stream, std::shared_ptr<VideoPipeline> pipeline) {
    control->stop();
    // The worker was given the stream's control and counters, so it is finished before the stream
    // is stopped.
    if (worker && worker->joinable()) worker->join();
    if (stream) cap::stop_stream(*stream);
    if (pipeline) {
      // The threads are stopped; a frame still being encoded finishes first.
      wait_for_turn(*pipeline);
      pipeline->retained.reset();
      give_turn(*pipeline);
      // The floor's hold on the stream settings would keep the stream, its
      // output and this pipeline alive through each other.
      std::lock_guard floor_lock(pipeline->floor->mu);
      pipeline->floor->state.set_stream(nullptr);
    }
  };
  // Counted before the thread exists, so stopping() cannot read zero between this call and the
  // thread's first step.
  stopping_->fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([finish, stopping = stopping_, control = capture->control, worker = std::move(capture->worker),
                 stream = std::move(capture->stream), pipeline = capture->pipeline]() mutable {
      pthread_setname_np(pthread_self(), "kova-capture-stop");
      finish(std::move(control), std::move(worker), std::move(stream), std::move(pipeline));
      stream.reset();
      pipeline.reset();
      // Comes last, after the stream and pipeline were let go, so the count covers the whole
      // teardown. The thread has its own pointer to the counter because Captures may be gone by
      // now.
      stopping->fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error&) {
    // Moved values stay in the capture when the thread was never made.
    finish(capture->control, std::move(capture->worker), std::move(capture->stream), capture->pipeline);
    stopping_->fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Ends whatever runs under this stream id, then brings up encoder, pipeline, capture stream and
// worker in that order, and stores the entry once all of them exist. The old capture is retired
// before the new settings are checked, so a start that fails still leaves the id without a
// capture.
CaptureResult Captures::start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  kCaptureLog.trace("capture start", kv("stream", config.stream), kv("start", config.epoch));
  {
    // The entry is only moved out under the lock; retiring it happens after the lock is released,
    // so other streams are not held up.
    std::unique_ptr<VideoCapture> old;
    {
      std::lock_guard lock(video_mu_);
      if (auto it = video_.find(config.stream); it != video_.end()) {
        old = std::move(it->second);
        video_.erase(it);
      }
    }
    retire(std::move(old));
  }
  // Done for both kinds of start, as a stream may switch from lossless to video or back under the
  // same id.
  retire_lossless(take_lossless(config.stream));
  if (config.screen) return start_lossless(config, lease, std::move(out));

  const std::vector<std::int32_t> codecs = video_codecs(config.decoders);
  if (codecs.empty()) return std::unexpected(failure("no H.265/H.264 decoder offered"));

  const auto display = choose_display(disp::active_displays(*deps_.displays), config.display);
  if (!display) return std::unexpected(failure("no display"));
  std::optional<std::pair<std::uint32_t, std::uint32_t>> viewer;
  if (config.size) viewer = std::pair{config.size->width, config.size->height};
  // The fitted size is used alike for the encoder, the floor and the capture limits, so frames
  // arrive at the size the encoder expects.
  const auto [width, height] = fit_capture_size(display->pixel_width, display->pixel_height, viewer);

  const kova_rt::Clock& clock = *deps_.clock;
  const kova_rt::Instant started = clock.now();
  // StreamConfig's settings, by position: prefer 4:4:4, highest bit depth,
  // long-term references, low latency.
  const bool prefer_444 = config.first_setting;
  const std::uint32_t max_depth = config.extra;
  const bool ltr = config.always_set;
  const bool low_latency = config.second_setting;

  enc::StreamParams params;
  params.decoders.emplace();
  // The full list goes to the encoder as what the viewer can decode, while configure() below names
  // just the first as the codec to begin with.
  for (const std::int32_t c : codecs) params.decoders->push_back(static_cast<enc::Codec>(c));
  params.max_bit_depth = max_depth;
  params.want_444 = prefer_444;
  std::unique_ptr<VideoEncoder> encoder = deps_.make_encoder(std::move(params));
  encoder->set_low_latency(low_latency);
  auto info = encoder->configure(enc::EncoderConfig{static_cast<enc::Codec>(codecs.front()), width, height, config.fps,
                                                    config.bitrate, low_latency, ltr});
  if (!info) return std::unexpected(from_mac(info.error()));
  // Read back after configure(), because the capture's chroma and the reply to the caller follow
  // what the encoder reports and not what was asked for.
  const auto format = encoder->format();
  if (!format) return std::unexpected(failure("encoder reported no format"));
  const std::uint64_t configured = elapsed_ms(started, clock.now());

  auto control = std::make_shared<control::Control>();
  auto stats = std::make_shared<stats::VideoStats>();
  auto floor = std::make_shared<FloorBox>(fl::Size{width, height});
  std::uint32_t initial = config.bitrate;
  // The published target is never below the floor for the session's size and rate: with 2000000
  // requested and a floor of 3000000, it is 3000000. Without a session the requested value stands.
  if (const auto session = encoder->session()) {
    initial = std::max({initial, fl::bitrate_floor(session->width, session->height, encoder->target_fps())});
  }
  stats->target_bitrate = initial;
  stats->target_fps = config.fps;

  // The encoder belongs to the pipeline from here on; the local pointer is empty afterwards.
  auto pipeline = std::make_shared<VideoPipeline>(std::move(encoder), control, stats, floor, out, clock);
  pipeline->lease = lease;
  pipeline->target_bitrate = config.bitrate;
  pipeline->target_fps = config.fps;
  pipeline->start = config.epoch;
  pipeline->stream = config.stream;

  auto stream = std::make_unique<cap::CaptureStream>(deps_.backend, deps_.displays, kExcluded, kVideoQueueDepth,
                                                     format->chroma_444);
  cap::CaptureConfig cc;
  cc.fit = 1;
  cc.max_width = width;
  cc.max_height = height;
  cc.display = display->display_id;
  // A requested rate of 0 becomes 1 for the capture.
  cc.frame_rate = std::max<std::uint32_t>(config.fps, 1);
  cc.shows_cursor = false;
  cc.captures_audio = false;
  cc.video = true;
  // The sink feeds the pipeline, so the pipeline must be complete before this call. On failure
  // nothing has entered the table yet, and the local objects are released on return.
  if (auto r = cap::start_stream(*stream, cc, std::make_unique<VideoSink>(pipeline, control, deps_.on_console)); !r) {
    control->stop();
    return std::unexpected(from_port(r.error()));
  }
  {
    std::lock_guard lock(floor->mu);
    // Set only once the stream has started. The callback lets the floor resize the capture and
    // returns false when there is no control or the size is refused. retire() removes it again.
    floor->state.set_stream([control = stream->control()](fl::Size s) {
      return control && control->set_size(s.width, s.height);
    });
  }

  // out is copied here and for the pipeline, so both can send to the same queue.
  control::WorkerSetup setup(out);
  setup.control = control;
  setup.pipeline = pipeline;
  setup.stats = stats;
  setup.counters = stream->counters();
  setup.stream = stream->control();
  setup.clock = &clock;
  setup.on_console = deps_.on_console;
  setup.raise_thread = deps_.raise_thread;
  setup.lease = lease;
  setup.started = started;
  setup.start = config.epoch;
  setup.key = config.stream;
  setup.frame_rate = config.fps;
  setup.refine = format->chroma_444;
  std::optional<std::thread> worker = control::start_worker(std::move(setup));

  kCaptureLog.debug("capture started", kv("configured", configured), kv("started", elapsed_ms(started, clock.now())),
                    kv("format", fmt::format("VideoFormat {{ codec: {}, width: {}, height: {}, chroma_444: {}, "
                                             "bit_depth: {}, full_range: {}, hardware: {}, profile: {} }}",
                                             static_cast<int>(format->codec), format->width, format->height,
                                             format->chroma_444, format->bit_depth, format->full_range,
                                             format->hardware, format->profile.value_or("None"))));

  auto capture = std::make_unique<VideoCapture>();
  capture->stream = std::move(stream);
  capture->pipeline = pipeline;
  capture->control = control;
  capture->floor = floor;
  capture->stats = stats;
  capture->worker = std::move(worker);
  capture->display = display->display_id;
  // The lock was released while the capture was being built, so another start for this id may have
  // stored its own entry meanwhile. The exchange puts the new one in and hands back the other for
  // retirement.
  std::unique_ptr<VideoCapture> replaced;
  {
    std::lock_guard lock(video_mu_);
    auto& slot = video_[config.stream];
    replaced = std::exchange(slot, std::move(capture));
  }
  retire(std::move(replaced));

  StreamStarted result;
  result.description = info->description;
  // These values come from the encoder's format, so a change of codec, size or bit depth made
  // while configuring reaches the viewer. Chroma is 2 for 4:4:4 and 1 otherwise.
  result.codec = static_cast<std::int32_t>(format->codec);
  result.chroma = format->chroma_444 ? 2 : 1;
  result.bit_depth = format->bit_depth;
  result.width = format->width;
  result.height = format->height;
  result.hardware = format->hardware;
  result.live = true;
  return result;
}

// The lossless counterpart of the video path, without encoder or worker: frames go from the sink
// into a screen path that its own tick thread serves. start_capture has already retired earlier
// captures of this id.
CaptureResult Captures::start_lossless(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  const auto display = choose_display(disp::active_displays(*deps_.displays), config.display);
  if (!display) return std::unexpected(failure("no display"));
  const screen::ScreenLimits limits = screen::limits_from_caps(config.screen);
  std::optional<screen::FrameSize> viewer;
  if (config.size) viewer = screen::FrameSize{config.size->width, config.size->height};
  // The canvas respects both the viewer's stated limits and its size, and the capture is then
  // asked for this size.
  const screen::FrameSize canvas = screen::fit_frame_size(limits, display->pixel_width, display->pixel_height, viewer);

  const kova_rt::Clock* clock = deps_.clock;
  // The sleep ignores the stop flag it is given, so a stopped path notices only after the current
  // sleep. The clock is held by plain pointer and must outlive the tick thread.
  screen::TickClock tick{[clock] { return clock->now(); },
                         [](screen::Duration d, const std::atomic<bool>&) { std::this_thread::sleep_for(d); }};
  auto capture = std::make_unique<LosslessCapture>();
  capture->path = screen::spawn_screen_tick(config, lease, std::move(out), std::move(tick));
  const std::uint32_t profile = capture->path.path->path.profile();

  capture->stream = std::make_unique<cap::CaptureStream>(deps_.backend, deps_.displays, kExcluded, 3, false);
  cap::CaptureConfig cc;
  cc.fit = 1;
  cc.max_width = canvas.width;
  cc.max_height = canvas.height;
  cc.display = display->display_id;
  // Keeps the rate between 1 and 60: 0 becomes 1 and 120 becomes 60.
  cc.frame_rate = config.fps == 0 ? 1 : std::min<std::uint32_t>(config.fps, 60);
  cc.shows_cursor = false;
  cc.captures_audio = false;
  cc.video = false;
  auto sink = std::make_unique<ScreenFrameSink>(capture->path.path, capture->path.running, deps_.on_console, clock);
  if (auto r = cap::start_stream(*capture->stream, cc, std::move(sink)); !r) {
    // The tick thread is already running at this point, so it has to be told to end before the
    // entry is dropped.
    capture->path.running->store(false);
    return std::unexpected(from_port(r.error()));
  }
  // True only when both sides match the display's pixels, meaning nothing was scaled; it picks the
  // last word of the description.
  const bool native = canvas.width == display->pixel_width && canvas.height == display->pixel_height;
  std::unique_ptr<LosslessCapture> replaced;
  {
    std::lock_guard lock(lossless_mu_);
    // As with video, a start running at the same time may have filled the slot, and its capture is
    // retired outside the lock.
    replaced = std::exchange(lossless_[config.stream], std::move(capture));
  }
  retire_lossless(std::move(replaced));

  StreamStarted result;
  result.description = fmt::format("kova-screen lossless v{} {}", profile, native ? "native" : "scaled");
  result.codec = 0;
  result.chroma = 2;
  result.bit_depth = 8;
  result.width = canvas.width;
  result.height = canvas.height;
  result.hardware = false;
  result.live = false;
  return result;
}

// Removes the entry under the lock and passes ownership to the caller, who can then take it apart
// without the lock. An unknown stream gives null, which retire_lossless accepts.
std::unique_ptr<Captures::LosslessCapture> Captures::take_lossless(std::uint8_t stream) {
  std::lock_guard lock(lossless_mu_);
  const auto it = lossless_.find(stream);
  if (it == lossless_.end()) return nullptr;
  auto capture = std::move(it->second);
  lossless_.erase(it);
  return capture;
}

void Captures::retire_lossless(std::unique_ptr<LosslessCapture> capture) {
  if (!capture) return;
  // Cleared before the stream is stopped, so frames that still arrive are dropped by the sink from
  // this point on.
  capture->path.running->store(false);
  stopping_->fetch_add(1, std::memory_order_acq_rel);
  auto finish = [](std::unique_ptr<LosslessCapture> c) {
    if (c->stream) cap::stop_stream(*c->stream);
    c.reset();  // the tick thread ends after its current sleep
  };
  try {
    // Stopping the stream may take a while, so it runs on a detached thread, counted in stopping_
    // like the video captures.
    std::thread([finish, stopping = stopping_, c = std::move(capture)]() mutable {
      pthread_setname_np(pthread_self(), "kova-screen-stop");
      finish(std::move(c));
      stopping->fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error&) {
    finish(std::move(capture));
    stopping_->fetch_sub(1, std::memory_order_acq_rel);
  }
}

// The table lock is held throughout so the entry cannot be retired during the call. The path's
// lock is taken second, in the same order as in update_capture. An unknown stream is ignored.
void Captures::screen_control(std::uint8_t stream, const ScreenControlKind& control) {
  std::lock_guard table(lossless_mu_);
  const auto it = lossless_.find(stream);
  if (it == lossless_.end()) return;
  screen::SharedScreenPath& shared = *it->second->path.path;
  std::lock_guard lock(shared.lock);
  shared.path.handle_control(control, deps_.clock->now());
}

// Looks in both tables, because the caller gives only an id and not the kind of capture. An id
// found in neither does nothing.
void Captures::stop_capture(std::uint8_t stream) {
  std::unique_ptr<VideoCapture> old;
  {
    std::lock_guard lock(video_mu_);
    if (auto it = video_.find(stream); it != video_.end()) {
      old = std::move(it->second);
      video_.erase(it);
    }
  }
  retire(std::move(old));
  retire_lossless(take_lossless(stream));
}

// Each table is emptied by a swap under its lock and retired afterwards, so neither lock is held
// while captures are being stopped.
void Captures::stop_all() {
  std::map<std::uint8_t, std::unique_ptr<VideoCapture>> all;
  {
    std::lock_guard lock(video_mu_);
    all.swap(video_);
  }
  for (auto& [key, capture] : all) retire(std::move(capture));
  std::map<std::uint8_t, std::unique_ptr<LosslessCapture>> screens;
  {
    std::lock_guard lock(lossless_mu_);
    screens.swap(lossless_);
  }
  for (auto& [key, capture] : screens) retire_lossless(std::move(capture));
}

// The common path for key frame and recovery requests. It only leaves the request with the
// capture's control, and a stream without a video capture is ignored.
void Captures::signal(std::uint8_t stream, FrameRequest request) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->signal(request, deps_.clock->now());
}

void Captures::request_key_frame(std::uint8_t stream) { signal(stream, FrameRequest{RequestKind::Key, 0}); }

// Asks for recovery from a long-term reference the viewer has acknowledged, and passes that
// frame's number along.
void Captures::recover_stream(std::uint8_t stream, std::uint32_t acked_ltr) {
  signal(stream, FrameRequest{RequestKind::RecoverFrom, acked_ltr});
}

void Captures::ack_long_term_ref(std::uint8_t stream, std::uint32_t frame) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->acknowledge(frame);
}

// A video capture takes both values through its control and ends the search. A lossless capture
// has no use for the bitrate, and a frame rate of 0 leaves it unchanged.
void Captures::update_capture(std::uint8_t stream, std::uint32_t bitrate, std::uint32_t frame_rate) {
  {
    std::lock_guard lock(video_mu_);
    if (auto it = video_.find(stream); it != video_.end()) {
      it->second->control->set_target_request(bitrate, frame_rate);
      return;
    }
  }
  std::lock_guard table(lossless_mu_);
  const auto it = lossless_.find(stream);
  if (it == lossless_.end() || frame_rate == 0) return;
  // The capture rate has the same upper limit of 60 as at the start: a request for 144 sets 60.
  if (const auto& control = it->second->stream->control()) control->set_frame_rate(std::min<std::uint32_t>(frame_rate, 60));
  screen::SharedScreenPath& shared = *it->second->path.path;
  std::lock_guard lock(shared.lock);
  shared.path.change_rate(frame_rate);
}

void Captures::set_stream_option(std::uint8_t stream, std::uint8_t low_latency) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->set_low_latency_change(low_latency);
}

// Changes the largest size of a running video capture without restarting it. Lossless captures,
// stopped streams and streams whose display is no longer active are left alone.
void Captures::set_max_size(std::uint8_t stream, std::optional<MaxSize> size) {
  std::lock_guard lock(video_mu_);
  auto it = video_.find(stream);
  if (it == video_.end() || !it->second->stream || !it->second->stream->running()) return;
  std::optional<disp::ActiveDisplay> display;
  // The displays are read afresh, so the fit uses the present pixel size and not the one from the
  // start.
  for (const auto& d : disp::active_displays(*deps_.displays))
    if (d.display_id == it->second->display) display = d;
  if (!display) return;
  std::optional<fl::Size> max;
  if (size) max = fl::Size{size->width, size->height};
  const fl::Size fitted = fl::fit_max_size(fl::Size{display->pixel_width, display->pixel_height}, max);
  // Taken while video_mu_ is held, so the order is table first, then floor. The floor decides
  // whether the new size takes effect, and only an applied size is logged.
  std::lock_guard floor_lock(it->second->floor->mu);
  if (const auto applied = it->second->floor->state.set_native(fitted)) {
    kCaptureLog.debug("capture size", kv("w", applied->width), kv("h", applied->height),
                      kv("max_size", size ? fmt::format("Some(({}, {}))", size->width, size->height) : "None"));
  }
}

}  // namespace kova_agent::mac_capture
