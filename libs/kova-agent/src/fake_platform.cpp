/*
 * Stands in for a real platform with drawn pictures, computed tones, a clipboard held in memory
 * and input that is only logged. Each video stream and each tone has a thread that sends messages
 * through its OutgoingSender until a shared flag is cleared. Requests for a video stream go into
 * locked tables with a change counter, which its thread looks at once per frame, while a lossless
 * stream is changed directly under its path's lock. Stopping means clearing the flag first and
 * joining afterwards, in most places after the table's lock is released. Pacing goes through
 * FakeClock, so another clock can be put in its place.
 */
#include "kova_agent/fake_platform.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <numbers>
#include <string_view>
#include <time.h>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_agent/errors.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_agent/screen.hpp"
#include "kova_agent/synthetic.hpp"
#include "kova_host_macos/encode/encoder.hpp"
#include "kova_host_macos/png.hpp"
#include "kova_rt/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kova_agent::fake {

namespace {

namespace ipc = kova_wire::compact::ipc;
using kova_rt::log::kv;

const kova_rt::log::Logger kFakePlatformLog("kova_host::agent::fake");

constexpr std::uint64_t kChunkUs = 10'000;
// 480 frames at 48,000 a second last 10 ms, the length kChunkUs gives, so the two must change
// together.
constexpr std::size_t kChunkFrames = 480;
constexpr std::uint32_t kMinBitrate = 500'000;

class MonotonicClock final : public FakeClock {
 public:
  std::uint64_t uptime_us() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000 + std::uint64_t(ts.tv_nsec) / 1000;
  }
  void sleep_until_us(std::uint64_t deadline_us, const std::atomic<bool>& running) override {
    // In slices, so a stopped stream at 1 frame a second ends promptly.
    constexpr std::uint64_t kSlice = 20'000;
    // A deadline already passed returns at once. The loop condition also keeps `deadline_us - now`
    // below from wrapping, as both are unsigned.
    for (std::uint64_t now = uptime_us(); now < deadline_us && running.load(); now = uptime_us()) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min(deadline_us - now, kSlice)));
    }
  }
};

// A tone sample as the fake computes it: 32-bit floats throughout.
float tone_sample(float amplitude, double frequency, std::uint64_t n) {
  const auto w = static_cast<float>(2.0 * std::numbers::pi * frequency);
  return amplitude * std::sin(w * (static_cast<float>(n) / 48000.0f));
}

// Gives the kind of the event alone, so the log shows that a key or text arrived but not which.
std::string_view fake_event_kind(const kova::v1::InputEvent& ev) {
  using Case = kova::v1::InputEvent::EvCase;
  switch (ev.ev_case()) {
    case Case::kKey: return "key";
    case Case::kText: return "text";
    case Case::kButton: return "button";
    case Case::kScroll: return "scroll";
    case Case::kTouch: return "touch";
    case Case::kPen: return "pen";
    case Case::kDelta: return "delta";
    default: return "none";
  }
}

// The numbers travel as an encoded message inside ipc::PipelineStats, hence the bytes as the
// result.
Bytes pipeline_stats(float fps, std::uint32_t width, std::uint32_t height) {
  kova::v1::HostVideoPipeline stats;
  stats.set_captured_fps(fps);
  stats.set_width(width);
  stats.set_height(height);
  stats.set_chroma(static_cast<kova::v1::Chroma>(1));
  stats.set_bit_depth(8);
  const std::string encoded = stats.encode(kova_wire::Profile::Strict);
  return Bytes(encoded.begin(), encoded.end());
}

struct VideoJob {
  std::uint8_t key = 0;
  std::uint32_t start = 0;
  std::uint64_t lease = 0;
  std::uint32_t fps = 1;
  std::uint32_t bitrate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The viewer's decoders (kova.v1 Codec values); empty: any.
  std::vector<std::int32_t> decoders;
  // The synthetic encoder's backend; none: marker frames.
  std::shared_ptr<kova_host_macos::encode::EncoderBackend> backend;
  std::chrono::milliseconds encoder_wait{250};
};

// The cut period in frames from KOVA_SYNTHETIC_CUT_MS; 0 without cuts.
std::uint64_t cut_period(std::uint32_t fps) {
  const char* v = std::getenv("KOVA_SYNTHETIC_CUT_MS");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const double ms = std::strtod(v, &end);
  // Trailing text makes the whole value invalid: "500ms" means no cuts, just as an unset variable
  // does.
  if (end == v || *end != '\0' || !std::isfinite(ms) || ms <= 0) return 0;
  // At 60 frames a second, 500 ms gives a cut every 30 frames. A period shorter than one frame
  // rounds down to 0, which means no cuts: 30 frames a second and 20 ms give 0.6.
  const double frames = static_cast<double>(fps) * ms / 1000.0;
  // The bound comes before the cast because converting a double too large for the integer type is
  // undefined.
  return frames >= 1e18 ? 0 : static_cast<std::uint64_t>(frames);
}

// The request as logged: `Normal`, `Key` or `RecoverFrom { acked_ltr: n }`.

// What the service asked of one video stream since its thread last looked.
struct StreamRequests {
  bool key = false;
  std::optional<std::uint32_t> recovery;  // the acknowledged LTR frame to recover from
  std::vector<std::uint32_t> acknowledged;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> update;  // bitrate, frame rate
};

// Takes the stream's requests out of the tables, looking only when a change
// was counted since `seen` (a frame normally takes no lock).
StreamRequests take_requests(FakePlatform::Tables& tables, std::uint8_t key, std::uint64_t& seen) {
  StreamRequests r;
  // The counter covers all streams, so a change for another key also leads to the lock, where this
  // key then finds nothing.
  if (tables.changes.load(std::memory_order_acquire) == seen) return r;
  std::lock_guard lock(tables.lock);
  // Relaxed order is enough here, since the counter is raised only under the lock held now.
  // Reading it again under the lock takes in changes made since the check above.
  seen = tables.changes.load(std::memory_order_relaxed);
  // Each request is erased as it is taken, so it is served once.
  r.key = tables.key_frames.erase(key) > 0;
  if (const auto it = tables.recoveries.find(key); it != tables.recoveries.end()) {
    r.recovery = it->second;
    tables.recoveries.erase(it);
  }
  if (const auto it = tables.acknowledged.find(key); it != tables.acknowledged.end()) {
    r.acknowledged = std::move(it->second);
    tables.acknowledged.erase(it);
  }
  if (const auto it = tables.updates.find(key); it != tables.updates.end()) {
    r.update = it->second;
    tables.updates.erase(it);
  }
  return r;
}

// Changes the tables under their lock and counts the change.
template <class Change>
void change_tables(FakePlatform::Tables& tables, Change&& change) {
  std::lock_guard lock(tables.lock);
  change(tables);
  // Raised after the change and with release order, which pairs with the acquire load in
  // take_requests: a thread that sees the new count goes on to find the change.
  tables.changes.fetch_add(1, std::memory_order_release);
}

// The synthetic test picture through the real encoder.
class SyntheticEncoding {
 public:
  // Configures the encoder; false when it could not be.
  bool start(const VideoJob& job) {
    namespace enc = kova_host_macos::encode;
    const auto motion = std::getenv("KOVA_SYNTHETIC_MOTION");
    mode_ = synthetic::motion_mode_from(motion ? std::optional<std::string_view>(motion) : std::nullopt);
    cut_period_ = cut_period(job.fps);
    // Four bytes for each pixel; 1280 by 720 takes 3,686,400 bytes. The buffer is kept between
    // frames because each picture may be drawn over the last.
    pixels_.assign(std::size_t{job.width} * job.height * 4, 0);
    drawn_ = false;
    // Built in Video mode only; in the other modes frame() passes a null texture.
    if (mode_ == synthetic::MotionMode::Video) texture_.emplace(job.width, job.height);
    enc::Encoder::Options options;
    options.output_wait = job.encoder_wait;
    // The wanted codec is H.265; the viewer's list decides what it gets.
    enc::StreamParams params;
    // An empty list leaves `params.decoders` unset instead of setting a list that allows nothing.
    if (!job.decoders.empty()) {
      std::vector<enc::Codec> list;
      for (const std::int32_t c : job.decoders) list.push_back(static_cast<enc::Codec>(c));
      params.decoders = std::move(list);
    }
    encoder_.emplace(job.backend, params, options);
    // Low-latency rate control with the speed priority, as the capture
    // pipeline sets them for a low-latency stream.
    encoder_->set_low_latency(true);
    auto info = encoder_->configure(
        enc::EncoderConfig{enc::Codec::H265, job.width, job.height, job.fps, job.bitrate, true, true});
    if (!info) {
      kFakePlatformLog.warn("synthetic encoder unavailable: " + info.error().detail());
      encoder_.reset();
      return false;
    }
    // The codec the encoder settled on, which may differ from the H.265 asked for. run_video
    // passes it back to start_capture.
    codec_ = static_cast<std::int32_t>(info->codec);
    return true;
  }
  std::int32_t codec() const { return codec_; }

  // One frame: none when the encoder failed or dropped it.
  std::optional<ipc::VideoFrame> frame(const VideoJob& job, StreamRequests requests, std::uint64_t picture,
                                       bool key_wanted, std::uint64_t now_us) {
    namespace enc = kova_host_macos::encode;
    // The new target and the acknowledgements go in before encode_frame, so the encoder knows them
    // when it handles this picture.
    if (requests.update) encoder_->set_target(requests.update->first, requests.update->second);
    for (const std::uint32_t n : requests.acknowledged) encoder_->acknowledge_ltr(n);
    enc::FrameRequest request{key_wanted ? enc::RequestKind::Key : enc::RequestKind::Normal, 0};
    // A recovery takes the place of a key request when both are pending.
    if (requests.recovery) request = enc::FrameRequest{enc::RequestKind::RecoverFrom, *requests.recovery};
    synthetic::TestPictureInputs in;
    in.width = job.width;
    in.height = job.height;
    in.frame = picture;
    in.mode = mode_;
    in.cut_period = cut_period_;
    in.capture_ms = synthetic::wall_clock_ms();
    in.texture = texture_ ? &*texture_ : nullptr;
    // False for the first picture only, when the buffer holds nothing but zeros to draw over.
    in.over_previous = drawn_;
    synthetic::draw_test_picture(pixels_, in, areas_);
    drawn_ = true;
    // What was drawn is what may have changed since the picture before.
    dirty_.clear();
    for (const synthetic::Rect& r : areas_) dirty_.push_back({r.x, r.y, r.width, r.height});

    enc::Frame f;
    f.capture_us = now_us;
    f.width = job.width;
    f.height = job.height;
    // The rows are packed without padding, so the stride is the width times four. The encoder gets
    // a view of `pixels_`, not a buffer of its own.
    f.pixels = kova_host_macos::capture::RawPixels{pixels_.data(), pixels_.size(), job.width * 4};
    f.dirty = std::span<const kova_host_macos::capture::DirtyRect>(dirty_);
    auto out = encoder_->encode_frame(f, request);
    // Two layers are checked: the outer one is empty on an error, the inner one when no frame came
    // out.
    if (!out || !*out) return std::nullopt;
    enc::EncodedFrame& e = **out;
    if (e.flags & (enc::frame_flags::kKey | enc::frame_flags::kRecovery))
      kFakePlatformLog.debug("key or recovery frame", kv("frame", e.frame_number), kv("bytes", e.data.size()),
                             kv("flags", e.flags), kv("req", debug_form(request)));
    ipc::VideoFrame vf;
    vf.stream = job.key;
    vf.start = job.start;
    vf.frame = e.frame_number;
    vf.flags = e.flags;
    // A key frame depends on no earlier frame, so its reference stays unset.
    if (!(e.flags & enc::frame_flags::kKey)) vf.reference = e.reference;
    vf.capture_us = e.capture_us;
    vf.lease = job.lease;
    vf.data = std::move(e.data);
    return vf;
  }

 private:
  synthetic::MotionMode mode_ = synthetic::MotionMode::Document;
  std::uint64_t cut_period_ = 0;
  std::vector<std::uint8_t> pixels_;
  bool drawn_ = false;  // pixels_ holds the last picture
  std::vector<synthetic::Rect> areas_;  // where the last picture was drawn
  std::vector<kova_host_macos::capture::DirtyRect> dirty_;
  std::optional<synthetic::MotionTexture> texture_;
  std::optional<kova_host_macos::encode::Encoder> encoder_;
  std::int32_t codec_ = 2;
};

// The body of a video stream's thread: encoded synthetic pictures, or marker
// frames without an encoder, at `fps` until stopped.
void run_video(VideoJob job, std::shared_ptr<std::atomic<bool>> running,
               std::shared_ptr<FakePlatform::Tables> tables, std::shared_ptr<FakeClock> clock, OutgoingSender out,
               std::promise<std::int32_t> started) {
  std::optional<SyntheticEncoding> encoding;
  if (job.backend) {
    encoding.emplace();
    // When the encoder cannot start, the stream goes on with marker frames instead of failing.
    if (!encoding->start(job)) encoding.reset();
  }
  // Set on both paths and before the first frame, because start_capture is waiting for it.
  started.set_value(encoding ? encoding->codec() : 2);
  // start_capture has limited fps to 1 to 240, so the division is valid; 60 gives 16,666
  // microseconds. The interval stays fixed for the life of the thread, and a later update reaches
  // the encoder's target only.
  const std::uint64_t interval = 1'000'000 / job.fps;
  std::uint64_t deadline = clock->uptime_us();
  std::uint64_t report_at = deadline;
  std::uint64_t sent_since_report = 0;
  // Starting from 0 makes the first frame look into the tables whenever any change has been
  // counted, including one made before this thread began.
  std::uint64_t seen = 0;
  for (std::uint32_t frame = 0; running->load(); ++frame) {
    StreamRequests requests = take_requests(*tables, job.key, seen);
    bool key = frame == 0 || requests.key;
    // Without an encoder a recovery is served by a key frame.
    if (!encoding && requests.recovery) key = true;
    const std::uint64_t now = clock->uptime_us();
    if (encoding) {
      auto vf = encoding->frame(job, std::move(requests), frame, key, now);
      if (!vf) {
        // A failed or dropped frame costs a short pause and no message.
        clock->sleep_until_us(clock->uptime_us() + 5'000, *running);
        continue;
      }
      send_to_service(out, AgentMessage(std::in_place_type<ipc::VideoFrame>, std::move(*vf)));
    } else {
      ipc::VideoFrame vf;
      vf.stream = job.key;
      vf.start = job.start;
      vf.frame = frame;
      vf.flags = key ? ipc::kFrameKey : 0;
      // Frame 0 is always a key frame, so the subtraction cannot wrap.
      if (!key) vf.reference = frame - 1;
      vf.capture_us = now;
      vf.lease = job.lease;
      vf.data = marker_payload(frame, key);
      send_to_service(out, AgentMessage(std::in_place_type<ipc::VideoFrame>, std::move(vf)));
    }
    ++sent_since_report;

    // The rate is taken over the time that really passed, not over a nominal second: 50 frames in
    // 1.25 s are reported as 40.
    if (now - report_at >= 1'000'000) {
      const float fps = static_cast<float>(double(sent_since_report) / (double(now - report_at) / 1e6));
      send_to_service(out, AgentMessage(std::in_place_type<ipc::PipelineStats>,
                                        ipc::PipelineStats{job.key, job.start, job.lease,
                                                           pipeline_stats(fps, job.width, job.height)}));
      sent_since_report = 0;
      report_at = now;
    }

    // Never more than one interval behind: a stall skips frames, it does not burst.
    const std::uint64_t present = clock->uptime_us();
    deadline += interval;
    // With an interval of 16,666, a deadline of 116,666 and the clock at 500,000 after a stall,
    // the deadline moves to 483,334: one frame follows at once and the missed ones are left out.
    // The condition keeps the unsigned subtraction from wrapping while the clock is still below
    // one interval.
    if (present > interval) deadline = std::max(deadline, present - interval);
    clock->sleep_until_us(deadline, *running);
  }
}

// Serves both tones. System audio chunks carry the clock's time, while microphone chunks carry
// their offset from the start of the tone: 0, 10,000, 20,000 and so on.
void run_tone(bool system, std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<FakeClock> clock,
              OutgoingSender out) {
  const std::uint64_t begin = clock->uptime_us();
  for (std::uint64_t k = 0; running->load(); ++k) {
    if (system) {
      send_to_service(out, AgentMessage(std::in_place_type<ipc::SystemAudioChunk>,
                                        ipc::SystemAudioChunk{clock->uptime_us(), 2, system_audio_chunk(k)}));
    } else {
      send_to_service(out, AgentMessage(std::in_place_type<ipc::MicrophoneChunk>,
                                        ipc::MicrophoneChunk{k * kChunkUs, microphone_chunk(k)}));
    }
    // Each deadline is counted from `begin`, so late wake-ups do not add up. Unlike the video
    // loop, a stall is made up for: overdue chunks go out back to back, and no sound is left out.
    clock->sleep_until_us(begin + (k + 1) * kChunkUs, *running);
  }
}

}  // namespace

std::shared_ptr<FakeClock> monotonic_clock() { return std::make_shared<MonotonicClock>(); }

// Owns the two threads of a lossless stream, the feed that draws and the tick that sends. Dropping
// the last reference joins both, so it must not happen while the path's lock is held, as the feed
// needs that lock to finish its frame.
struct FakePlatform::Lossless {
  screen::SpawnedPath path;
  Runner feed;
  ~Lossless() {
    // Clears the flag both threads watch; a join before that would wait without end.
    path.running->store(false);
    finish(feed);
    path.tick.reset();  // joins the tick thread
  }
};

std::vector<float> microphone_chunk(std::uint64_t k) {
  std::vector<float> samples(kChunkFrames);
  // The sample index runs on across chunks: chunk 1 starts at sample 480, so the wave joins
  // without a jump.
  for (std::size_t i = 0; i < kChunkFrames; ++i) samples[i] = tone_sample(0.3f, 440.0, k * kChunkFrames + i);
  return samples;
}

std::vector<float> system_audio_chunk(std::uint64_t b) {
  // Chunks 0 to 4 of every hundred carry the higher tone, which makes a beep of 50 ms at the start
  // of each second.
  const double frequency = b % 100 < 5 ? 1000.0 : 440.0;
  std::vector<float> samples(kChunkFrames * 2);
  for (std::size_t i = 0; i < kChunkFrames; ++i) {
    const float s = tone_sample(0.2f, frequency, b * kChunkFrames + i);
    // Both channels carry the same sample, interleaved, so 480 frames become 960 floats.
    samples[2 * i] = s;
    samples[2 * i + 1] = s;
  }
  return samples;
}

Bytes marker_payload(std::uint32_t frame, bool key) {
  // The size tells a key frame from another, and the fill byte is the low byte of the frame
  // number: frame 300 is filled with 44.
  return Bytes(key ? 4096 : 256, static_cast<std::uint8_t>(frame % 256));
}

FakePlatform::FakePlatform(std::uint32_t width, std::uint32_t height,
                           std::shared_ptr<kova_host_macos::encode::EncoderBackend> synthetic_encoder,
                           std::optional<ConsoleSession> session, std::shared_ptr<FakeClock> clock,
                           std::chrono::milliseconds encoder_wait)
    : width_(width),
      height_(height),
      session_(std::move(session)),
      clock_(std::move(clock)),
      encoder_wait_(encoder_wait),
      encoder_backend_(std::move(synthetic_encoder)) {}

// Every thread has to be joined before the members go, since destroying a std::thread that is
// still joinable ends the process.
FakePlatform::~FakePlatform() {
  restore_displays();
  {
    std::lock_guard lock(microphone_lock_);
    finish(microphone_);
  }
  std::lock_guard lock(system_audio_lock_);
  finish(system_audio_);
}

// Clears the flag, waits for the thread and leaves the slot empty for reuse. An empty slot passes
// through unharmed. The wait can last as long as the work the thread is in the middle of, up to
// its next look at the flag.
void FakePlatform::finish(Runner& runner) {
  if (runner.running) runner.running->store(false);
  if (runner.thread.joinable()) runner.thread.join();
  runner = Runner{};
}

// Offers no watch: the notifier is let go unused, and false tells the caller so.
bool FakePlatform::start_console_watch(std::shared_ptr<kova_rt::Notify> notify) {
  notify.reset();
  return false;
}

kova::v1::DisplayLayout FakePlatform::displays() {
  kova::v1::Rect frame;
  frame.set_width(width_);
  frame.set_height(height_);
  kova::v1::DisplayInfo display;
  display.set_id(1);
  display.set_name("Fake");
  display.set_frame(std::move(frame));
  display.set_scale(1.0f);
  display.set_refresh_hz(60.0f);
  display.set_primary(true);
  kova::v1::DisplayLayout layout;
  // The layout is the same on every call, so its generation never moves.
  layout.set_generation(1);
  layout.add_displays(std::move(display));
  return layout;
}

CaptureResult FakePlatform::start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  // A stream already running under this key stops first, so two threads never
  // send for one key.
  stop_capture(config.stream);
  if (config.screen) return start_lossless(config, lease, std::move(out));

  VideoJob job;
  job.key = config.stream;
  job.start = config.epoch;
  job.lease = lease;
  // A rate of 0 becomes 1, which also keeps run_video from dividing by zero.
  job.fps = std::clamp<std::uint32_t>(config.fps, 1, 240);
  // Marker frames hold no picture, so without an encoder the size is only a figure to report. With
  // one, the pictures are drawn at the platform's own size.
  job.width = encoder_backend_ ? width_ : 1280;
  job.height = encoder_backend_ ? height_ : 720;
  const std::uint32_t bitrate = std::max(config.bitrate, kMinBitrate);
  job.bitrate = bitrate;
  job.decoders = config.decoders;
  job.backend = encoder_backend_;
  job.encoder_wait = encoder_wait_;
  kFakePlatformLog.debug("fake video stream", kv("stream", job.key), kv("fps", job.fps), kv("bitrate", bitrate));

  std::promise<std::int32_t> started;
  std::future<std::int32_t> codec = started.get_future();
  auto running = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(video_lock_);
    Runner& slot = video_[job.key];
    finish(slot);  // a racing start for the same key
    slot.running = running;
    // The thread gets its own copy of the job and shares the flag, tables and clock, so it holds
    // no pointer to the platform.
    slot.thread = std::thread(run_video, job, running, tables_, clock_, std::move(out), std::move(started));
  }
  std::int32_t reported = 2;
  // Waits for the encoder to start, but for three seconds at most. After that the default is
  // reported while the thread carries on; setting the promise later does no harm, as it keeps the
  // state it shares with the future alive.
  if (codec.wait_for(std::chrono::seconds(3)) == std::future_status::ready) reported = codec.get();

  StreamStarted result;
  result.description = "fake";
  result.codec = reported;
  result.chroma = 1;
  result.bit_depth = 8;
  result.width = job.width;
  result.height = job.height;
  result.hardware = false;
  result.live = false;
  return result;
}

// Runs the drawn office picture through the screen path. The size comes from the viewer's limits,
// the platform's size and, if given, the size the viewer asked for. One thread feeds frames in,
// and the one from spawn_screen_tick works on the same path.
CaptureResult FakePlatform::start_lossless(const StreamConfig& config, std::uint64_t lease, OutgoingSender out) {
  using screen::Instant;
  const screen::ScreenLimits limits = screen::limits_from_caps(config.screen);
  std::optional<screen::FrameSize> viewer;
  if (config.size) viewer = screen::FrameSize{config.size->width, config.size->height};
  const screen::FrameSize fitted = screen::fit_frame_size(limits, width_, height_, viewer);

  std::shared_ptr<FakeClock> clock = clock_;
  // The feed, the tick and screen_control all take their instants from this one clock, so the
  // times they give the path can be compared.
  const auto now = [clock] { return Instant(std::chrono::microseconds(clock->uptime_us())); };
  screen::TickClock tick_clock{now, [clock](screen::Duration d, const std::atomic<bool>& running) {
                                 const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
                                 clock->sleep_until_us(clock->uptime_us() + std::uint64_t(us), running);
                               }};
  auto stream = std::make_shared<Lossless>();
  stream->path = screen::spawn_screen_tick(config, lease, std::move(out), std::move(tick_clock));
  // One flag for both threads, so a single store ends the feed and the tick.
  stream->feed.running = stream->path.running;
  const std::uint32_t fps = config.fps;
  kFakePlatformLog.debug("fake lossless stream", kv("stream", config.stream), kv("width", fitted.width),
                         kv("height", fitted.height));
  stream->feed.thread = std::thread([shared = stream->path.path, running = stream->path.running, clock, now, fitted,
                                     fps] {
    const std::uint64_t begin = clock->uptime_us();
    std::uint64_t deadline = begin;
    synthetic::OfficeClocks clocks;
    clocks.elapsed_ms = [&] { return (clock->uptime_us() - begin) / 1000; };
    clocks.uptime_us = [&] { return clock->uptime_us(); };
    // Adding to the previous deadline keeps the feed's pace from drifting. A false result tells
    // the feed that the stream was stopped.
    clocks.wait_us = [&](std::uint64_t interval) {
      deadline += interval;
      clock->sleep_until_us(deadline, *running);
      return running->load();
    };
    synthetic::run_office_feed(
        fitted.width, fitted.height, fps, clocks,
        [&](std::span<const std::uint8_t> frame, std::span<const synthetic::Rect> changed, std::uint64_t uptime_us) {
          std::vector<screen::Rect> rects;
          for (const synthetic::Rect& r : changed)
            rects.push_back(screen::Rect{std::int32_t(r.x), std::int32_t(r.y), std::int32_t(r.width),
                                         std::int32_t(r.height)});
          std::optional<std::span<const screen::Rect>> dirty;
          // An empty list of changes is handed on as no list at all, which the path can tell apart
          // from a list with nothing in it.
          if (!changed.empty()) dirty = std::span<const screen::Rect>(rects);
          // The same lock guards screen_control and update_capture, so no control message lands in
          // the middle of a frame.
          std::lock_guard lock(shared->lock);
          shared->path.ingest_frame(frame, std::size_t(fitted.width) * 4, fitted.width, fitted.height, dirty, uptime_us,
                                    now());
        });
  });
  std::shared_ptr<Lossless> old;
  {
    std::lock_guard lock(lossless_lock_);
    // Usually there is nothing to replace, as start_capture stopped the old stream; a racing start
    // can leave one. It is dropped after the block because its destructor waits for two threads.
    old = std::exchange(lossless_[config.stream], stream);
  }
  old.reset();

  StreamStarted result;
  result.description = "kova-screen tiles (synthetic office)";
  result.codec = 0;
  result.chroma = 2;
  result.bit_depth = 8;
  result.width = fitted.width;
  result.height = fitted.height;
  result.hardware = false;
  result.live = false;
  return result;
}

void FakePlatform::stop_lossless(std::uint8_t stream) {
  std::shared_ptr<Lossless> entry;
  {
    std::lock_guard lock(lossless_lock_);
    const auto it = lossless_.find(stream);
    if (it == lossless_.end()) return;
    entry = std::move(it->second);
    lossless_.erase(it);
  }
  entry.reset();  // joins outside the table's lock
}

void FakePlatform::screen_control(std::uint8_t stream, const ScreenControlKind& control) {
  // The table's lock is held to the end so that the stream cannot be removed while it is in use.
  // The order is table first, then path, here and in update_capture; the reverse order anywhere
  // would risk a deadlock.
  std::lock_guard table(lossless_lock_);
  const auto it = lossless_.find(stream);
  if (it == lossless_.end()) return;
  screen::SharedScreenPath& shared = *it->second->path.path;
  std::lock_guard lock(shared.lock);
  shared.path.handle_control(control, screen::Instant(std::chrono::microseconds(clock_->uptime_us())));
}

// A key may belong to a lossless or a video stream, so both tables are tried, and an unknown key
// does nothing. The runner is moved out under the lock and joined after it, so other calls need
// not wait for the thread's last frame.
void FakePlatform::stop_capture(std::uint8_t stream) {
  stop_lossless(stream);
  Runner runner;
  {
    std::lock_guard lock(video_lock_);
    auto it = video_.find(stream);
    if (it == video_.end()) return;
    runner = std::move(it->second);
    video_.erase(it);
  }
  finish(runner);
}

// No real display is ever changed here, so restoring comes down to stopping every stream. Each
// table is emptied in one swap under its lock, and the threads are joined outside it.
void FakePlatform::restore_displays() {
  std::map<std::uint8_t, std::shared_ptr<Lossless>> screens;
  {
    std::lock_guard lock(lossless_lock_);
    screens.swap(lossless_);
  }
  screens.clear();
  std::map<std::uint8_t, Runner> all;
  {
    std::lock_guard lock(video_lock_);
    all.swap(video_);
  }
  for (auto& [key, runner] : all) finish(runner);
}

// Requests that pile up before the thread's next look give one key frame, since taking them erases
// the key.
void FakePlatform::request_key_frame(std::uint8_t stream) {
  change_tables(*tables_, [&](Tables& t) { t.key_frames.insert(stream); });
}

void FakePlatform::recover_stream(std::uint8_t stream, std::uint32_t long_term_ref) {
  // Marker frames have no long-term reference to go back to, so a key frame takes the place of the
  // recovery.
  if (!encoder_backend_) {
    request_key_frame(stream);
    return;
  }
  // A newer reference replaces one not taken yet, as only the latest is worth recovering from.
  change_tables(*tables_, [&](Tables& t) { t.recoveries[stream] = long_term_ref; });
}

void FakePlatform::ack_long_term_ref(std::uint8_t stream, std::uint32_t token) {
  if (!encoder_backend_) return;
  // Unlike recoveries, acknowledgements are collected, and the thread gives the encoder all of
  // them in the order they came.
  change_tables(*tables_, [&](Tables& t) { t.acknowledged[stream].push_back(token); });
}

// A lossless stream takes the new frame rate at once and has no use for the bitrate. For any other
// key the pair waits in the table, where a later update overwrites it.
void FakePlatform::update_capture(std::uint8_t stream, std::uint32_t bitrate, std::uint32_t frame_rate) {
  {
    std::lock_guard table(lossless_lock_);
    if (const auto it = lossless_.find(stream); it != lossless_.end()) {
      screen::SharedScreenPath& shared = *it->second->path.path;
      std::lock_guard lock(shared.lock);
      shared.path.change_rate(frame_rate);
      return;
    }
  }
  change_tables(*tables_, [&](Tables& t) { t.updates[stream] = {bitrate, frame_rate}; });
}

void FakePlatform::voice_out(std::vector<float> samples) {
  if (samples.empty()) {
    // Reading and clearing in one step means samples added at the same moment count towards either
    // this playback or the next, and are not lost.
    const std::uint64_t taken = voice_samples_.exchange(0);
    kFakePlatformLog.info("fake voice playback ended", kv("samples", taken));
    return;
  }
  const std::uint64_t before = voice_samples_.fetch_add(samples.size());
  const std::uint64_t after = before + samples.size();
  // True when the total passes a whole second: 47,900 samples plus 480 make 48,380, so the
  // quotient goes from 0 to 1 and one line is logged. The peak covers this batch alone, not the
  // whole second.
  if (before / 48000 != after / 48000) {
    float peak = 0;
    for (const float s : samples) peak = std::max(peak, std::fabs(s));
    kFakePlatformLog.info("fake voice playback", kv("seconds", after / 48000), kv("peak", peak));
  }
}

// The caller holds the slot's lock. The earlier thread is joined first, as its flag may have been
// cleared without anyone waiting for it.
void FakePlatform::start_tone(Runner& slot, bool system, OutgoingSender out) {
  finish(slot);
  slot.running = std::make_shared<std::atomic<bool>>(true);
  slot.thread = std::thread(run_tone, system, slot.running, clock_, std::move(out));
}

std::expected<void, AgentError> FakePlatform::set_microphone(bool on, OutgoingSender out) {
  std::lock_guard lock(microphone_lock_);
  // The flag decides, not the thread: a microphone switched off counts as off even while its
  // thread is still ending. Switching on twice leaves the running tone alone.
  const bool was_on = microphone_.running && microphone_.running->load();
  if (on && !was_on) {
    start_tone(microphone_, false, std::move(out));
  } else if (!on && was_on) {
    microphone_.running->store(false);  // ends within one chunk
  }
  return {};
}

std::expected<void, AgentError> FakePlatform::system_audio(bool on, OutgoingSender out) {
  std::lock_guard lock(system_audio_lock_);
  // Switching on always starts afresh, with the chunk count back at 0. Switching off only clears
  // the flag; the join is left to the next start or to the destructor.
  if (system_audio_.running) system_audio_.running->store(false);
  if (on) start_tone(system_audio_, true, std::move(out));
  return {};
}

std::expected<void, AgentError> FakePlatform::inject_input(const kova::v1::InputEvent& event) {
  kFakePlatformLog.debug("fake inject", kv("event", fake_event_kind(event)));
  return {};
}

// Where the pointer went is logged (a position, not what was typed).
std::expected<void, AgentError> FakePlatform::inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t buttons) {
  kFakePlatformLog.debug("fake pointer", kv("x", x), kv("y", y), kv("buttons", buttons));
  return {};
}

// Answers from the fake's own state. A kind of task not handled below succeeds with empty bytes.
std::expected<Bytes, AgentError> FakePlatform::request(const AgentTask& task) {
  if (const auto* read = std::get_if<ipc::ReadClipboard>(&task)) {
    std::lock_guard lock(clipboard_lock_);
    for (const ClipItem& item : clipboard_) {
      // The type must match exactly, and the first such item wins.
      if (item.mime == read->mime) return item.data;
    }
    return std::unexpected(AgentError::failed(fmt::format("no {} on the clipboard", read->mime)));
  }
  if (const auto* write = std::get_if<ipc::WriteClipboard>(&task)) {
    std::vector<std::string> mimes;
    std::vector<ClipItem> items;
    bool uri_list = false;
    for (const ipc::ClipboardItem& item : write->items) {
      mimes.push_back(item.mime);
      uri_list = uri_list || item.mime == "text/uri-list";
      items.push_back(ClipItem{item.mime, item.data});
    }
    kFakePlatformLog.info("fake clipboard written", kv("mimes", fmt::format("{}", fmt::join(mimes, ","))));
    const char* echo = std::getenv("KOVA_FAKE_CLIP_ECHO");
    // Arms text_focus to announce the clipboard once. It takes both a file list among the items
    // and the variable set to exactly "1".
    if (uri_list && echo != nullptr && std::string_view(echo) == "1") clipboard_echo_.store(true);
    std::lock_guard lock(clipboard_lock_);
    // A write replaces the whole clipboard; nothing of the earlier contents stays.
    clipboard_ = std::move(items);
    return Bytes{};
  }
  if (std::holds_alternative<ipc::Screenshot>(task)) {
    // The synthetic picture as it stands now, its time bar included, as the
    // RGBA PNG a real screenshot is.
    synthetic::TestPictureInputs in;
    in.width = width_;
    in.height = height_;
    in.capture_ms = synthetic::wall_clock_ms();
    std::vector<std::uint8_t> pixels(std::size_t{width_} * height_ * 4);
    synthetic::draw_test_picture(pixels, in);
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      std::swap(pixels[i], pixels[i + 2]);  // BGRA to RGBA
      pixels[i + 3] = 0xff;
    }
    auto png = kova_host_macos::png::encode_rgba(width_, height_, pixels);
    if (!png) return std::unexpected(AgentError::failed("screenshot: " + png.error()));
    return Bytes(png->begin(), png->end());
  }
  if (std::holds_alternative<ipc::SystemAudio>(task)) {
    // Sound needs an OutgoingSender to go to, and a request has none; system_audio() is the way to
    // start it.
    return std::unexpected(AgentError::failed("audio requests need the capture output"));
  }
  return Bytes{};
}

void FakePlatform::text_focus(OutgoingSender out) {
  // Exchanging the flag lets one call through for each arming, even when two arrive together.
  if (!clipboard_echo_.exchange(false)) return;
  ipc::ClipboardChanged changed;
  {
    std::lock_guard lock(clipboard_lock_);
    // The types alone are announced, and the data stays here until a ReadClipboard asks for it.
    // The list is copied under the lock and sent after it.
    for (const ClipItem& item : clipboard_) changed.types.push_back(item.mime);
  }
  send_to_service(out, AgentMessage(std::in_place_type<ipc::ClipboardChanged>, std::move(changed)));
}

}  // namespace kova_agent::fake
