// Capture start, stop and control over the table of video captures.
#include "kova_agent/mac_capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kova_agent/mac_capture/pipeline.hpp"
#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/display.hpp"
#include "kova_host_macos/encode/floor.hpp"
#include "kova_rt/log.hpp"

namespace kova_host::agent::mac_capture {

namespace {

const kova_rt::log::Logger kCaptureLog("kova_host::agent::mac_capture");

using kova_rt::log::kv;
namespace cap = kova_host_macos::capture;
namespace disp = kova_host_macos::display;
namespace fl = kova_host_macos::encode::floor;

// The host's own windows never appear in what viewers see.
const std::vector<std::string> kExcluded{"io.orvane.kova.host"};
constexpr std::uint32_t kVideoQueueDepth = 4;

CaptureFailure failure(std::string text, bool permission = false) { return {std::move(text), permission}; }

CaptureFailure from_mac(const MacError& e) { return {e.text(), e.is_permission_missing()}; }

CaptureFailure from_port(const kova_host_macos::MacError& e) { return from_mac(e); }

// The requested display, else the first main one.
std::optional<disp::ActiveDisplay> choose_display(const std::vector<disp::ActiveDisplay>& displays,
                                                  std::uint32_t id) {
  for (const auto& d : displays)
    if (d.display_id == id) return d;
  for (const auto& d : displays)
    if (d.main) return d;
  return std::nullopt;
}

std::uint64_t elapsed_ms(kova_rt::Instant from, kova_rt::Instant to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

struct Captures::VideoCapture {
  std::unique_ptr<cap::CaptureStream> stream;
  std::shared_ptr<VideoPipeline> pipeline;
  std::shared_ptr<control::Control> control;
  std::shared_ptr<FloorBox> floor;
  std::shared_ptr<stats::VideoStats> stats;
  std::optional<std::thread> worker;
  std::uint32_t display = 0;
};

std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                         std::optional<std::pair<std::uint32_t, std::uint32_t>> viewer) {
  const std::uint64_t W = std::max<std::uint32_t>(width, 2);
  const std::uint64_t H = std::max<std::uint32_t>(height, 2);
  if (!viewer || viewer->first == 0 || viewer->second == 0) return {W, H};
  const std::uint64_t w = viewer->first;
  const std::uint64_t h = viewer->second;
  if (W <= w && H <= h) return {W, H};
  std::uint64_t fw, fh;
  if (w * H <= h * W) {
    fw = std::min(W, w);
    fh = std::min(H, w * H / W);
  } else {
    fw = std::min(W, h * W / H);
    fh = std::min(H, h);
  }
  fw = std::max<std::uint64_t>(fw & ~std::uint64_t{1}, 2);
  fh = std::max<std::uint64_t>(fh & ~std::uint64_t{1}, 2);
  return {static_cast<std::uint32_t>(fw), static_cast<std::uint32_t>(fh)};
}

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

Captures::~Captures() { stop_all(); }

std::size_t Captures::stopping() const { return stopping_->load(std::memory_order_acquire); }

void Captures::retire(std::unique_ptr<VideoCapture> capture) {
  if (!capture) return;
  capture->control->stop();
  // The slow part: join the worker, stop the stream, let the picture go.
  auto finish = [](std::shared_ptr<control::Control> control, std::optional<std::thread> worker,
                   std::unique_ptr<cap::CaptureStream> stream, std::shared_ptr<VideoPipeline> pipeline) {
    control->stop();
    if (worker && worker->joinable()) worker->join();
    if (stream) cap::stop_stream(*stream);
    if (pipeline) {
      std::lock_guard lock(pipeline->mu);
      pipeline->retained.reset();
      // The floor's hold on the stream settings would keep the stream, its
      // output and this pipeline alive through each other.
      std::lock_guard floor_lock(pipeline->floor->mu);
      pipeline->floor->state.set_stream(nullptr);
    }
  };
  stopping_->fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([finish, stopping = stopping_, control = capture->control, worker = std::move(capture->worker),
                 stream = std::move(capture->stream), pipeline = capture->pipeline]() mutable {
      pthread_setname_np(pthread_self(), "kova-capture-stop");
      finish(std::move(control), std::move(worker), std::move(stream), std::move(pipeline));
      stream.reset();
      pipeline.reset();
      stopping->fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error&) {
    // Moved values stay in the capture when the thread was never made.
    finish(capture->control, std::move(capture->worker), std::move(capture->stream), capture->pipeline);
    stopping_->fetch_sub(1, std::memory_order_acq_rel);
  }
}

CaptureResult Captures::start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  kCaptureLog.trace("capture start", kv("stream", config.stream), kv("start", config.epoch));
  {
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
  // Lossless screen streams take their own path, which this build lacks.
  if (config.screen) return std::unexpected(failure(AgentError::not_implemented().text()));

  const std::vector<std::int32_t> codecs = video_codecs(config.decoders);
  if (codecs.empty()) return std::unexpected(failure("no H.265/H.264 decoder offered"));

  const auto display = choose_display(disp::active_displays(*deps_.displays), config.display);
  if (!display) return std::unexpected(failure("no display"));
  std::optional<std::pair<std::uint32_t, std::uint32_t>> viewer;
  if (config.size) viewer = std::pair{config.size->width, config.size->height};
  const auto [width, height] = fit_capture_size(display->pixel_width, display->pixel_height, viewer);

  const kova_rt::Clock& clock = *deps_.clock;
  const kova_rt::Instant started = clock.now();
  // StreamConfig's settings, by position: prefer 4:4:4, highest bit depth,
  // long-term references, low latency.
  const bool prefer_444 = config.first_setting;
  const std::uint32_t max_depth = config.extra;
  const bool ltr = config.always_set;
  const bool low_latency = config.second_setting;

  std::unique_ptr<VideoEncoder> encoder = deps_.make_encoder(codecs, max_depth, prefer_444);
  encoder->set_low_latency(low_latency);
  auto info = encoder->configure(EncoderConfig{codecs.front(), width, height, config.fps, config.bitrate, low_latency,
                                               ltr});
  if (!info) return std::unexpected(from_mac(info.error()));
  const auto format = encoder->format();
  if (!format) return std::unexpected(failure("encoder reported no format"));
  const std::uint64_t configured = elapsed_ms(started, clock.now());

  auto control = std::make_shared<control::Control>();
  auto stats = std::make_shared<stats::VideoStats>();
  auto floor = std::make_shared<FloorBox>(fl::Size{width, height});
  std::uint32_t initial = config.bitrate;
  if (const auto session = encoder->session()) {
    initial = std::max({initial, fl::bitrate_floor(session->width, session->height, encoder->frame_rate())});
  }
  stats->target_bitrate = initial;
  stats->target_fps = config.fps;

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
  cc.frame_rate = std::max<std::uint32_t>(config.fps, 1);
  cc.shows_cursor = false;
  cc.captures_audio = false;
  cc.video = true;
  if (auto r = cap::start_stream(*stream, cc, std::make_unique<VideoSink>(pipeline, control, deps_.on_console)); !r) {
    control->stop();
    return std::unexpected(from_port(r.error()));
  }
  {
    std::lock_guard lock(floor->mu);
    floor->state.set_stream([control = stream->control()](fl::Size s) {
      return control && control->set_size(s.width, s.height);
    });
  }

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
                                             format->codec, format->width, format->height, format->chroma_444,
                                             format->bit_depth, format->full_range, format->hardware,
                                             format->profile.value_or("None"))));

  auto capture = std::make_unique<VideoCapture>();
  capture->stream = std::move(stream);
  capture->pipeline = pipeline;
  capture->control = control;
  capture->floor = floor;
  capture->stats = stats;
  capture->worker = std::move(worker);
  capture->display = display->display_id;
  std::unique_ptr<VideoCapture> replaced;
  {
    std::lock_guard lock(video_mu_);
    auto& slot = video_[config.stream];
    replaced = std::exchange(slot, std::move(capture));
  }
  retire(std::move(replaced));

  CaptureStarted result;
  result.description = info->description;
  result.codec = format->codec;
  result.chroma = format->chroma_444 ? 2 : 1;
  result.bit_depth = format->bit_depth;
  result.width = format->width;
  result.height = format->height;
  result.hardware = format->hardware;
  result.live = true;
  return result;
}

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
}

void Captures::stop_all() {
  std::map<std::uint8_t, std::unique_ptr<VideoCapture>> all;
  {
    std::lock_guard lock(video_mu_);
    all.swap(video_);
  }
  for (auto& [key, capture] : all) retire(std::move(capture));
}

void Captures::signal(std::uint8_t stream, FrameRequest request) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->signal(request, deps_.clock->now());
}

void Captures::request_key_frame(std::uint8_t stream) { signal(stream, FrameRequest{RequestKind::Key, 0}); }

void Captures::recover_stream(std::uint8_t stream, std::uint32_t acked_ltr) {
  signal(stream, FrameRequest{RequestKind::RecoverFrom, acked_ltr});
}

void Captures::ack_long_term_ref(std::uint8_t stream, std::uint32_t frame) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->acknowledge(frame);
}

void Captures::update_capture(std::uint8_t stream, std::uint32_t bitrate, std::uint32_t frame_rate) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->set_target_request(bitrate, frame_rate);
}

void Captures::set_stream_option(std::uint8_t stream, std::uint8_t low_latency) {
  std::lock_guard lock(video_mu_);
  if (auto it = video_.find(stream); it != video_.end()) it->second->control->set_low_latency_change(low_latency);
}

void Captures::set_max_size(std::uint8_t stream, std::optional<MaxSize> size) {
  std::lock_guard lock(video_mu_);
  auto it = video_.find(stream);
  if (it == video_.end() || !it->second->stream || !it->second->stream->running()) return;
  std::optional<disp::ActiveDisplay> display;
  for (const auto& d : disp::active_displays(*deps_.displays))
    if (d.display_id == it->second->display) display = d;
  if (!display) return;
  std::optional<fl::Size> max;
  if (size) max = fl::Size{size->width, size->height};
  const fl::Size fitted = fl::fit_max_size(fl::Size{display->pixel_width, display->pixel_height}, max);
  std::lock_guard floor_lock(it->second->floor->mu);
  if (const auto applied = it->second->floor->state.set_native(fitted)) {
    kCaptureLog.debug("capture size", kv("w", applied->width), kv("h", applied->height),
                      kv("max_size", size ? fmt::format("Some(({}, {}))", size->width, size->height) : "None"));
  }
}

}  // namespace kova_host::agent::mac_capture
