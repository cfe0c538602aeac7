// The video path of one capture: the control record the service side writes
// requests into, the pipeline that encodes and sends each frame, the
// statistics it keeps, the refinement of a still picture, and the worker
// thread ("kova-video-ctl") that paces all of it between frames.
//
// The encoder and the pipeline's state are used by whoever has the pipeline's
// turn: the capture thread for each frame, or the worker for a re-encode of
// the retained picture while the screen is still. Nobody waits for the turn
// and no lock is held across an encode: the worker skips a step when the
// turn is taken, and a frame that comes while the worker has it is left to
// the worker, which encodes it before giving the turn back.
//
// Locks, each held briefly and never two at once: the `Control`, then
// `VideoStats` or the floor state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova_agent/errors.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/encode/encoder.hpp"
#include "kova_host_macos/encode/floor.hpp"
#include "kova_rt/clock.hpp"

namespace kova_agent::mac_capture {

// The pipeline drives the platform layer's encoder interface.
using kova_host_macos::encode::FrameRequest;
using kova_host_macos::encode::RequestKind;
using kova_host_macos::encode::VideoEncoder;

// Microseconds of the monotonic clock.
[[nodiscard]] std::uint64_t monotonic_us(kova_rt::Instant at);

// Whether this login session is on the console now.
using ConsoleCheck = std::function<bool()>;

namespace control {

inline constexpr std::size_t kMaxAcknowledged = 32;

struct Target {
  bool set = false;
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
};

// What `Control::drain` takes out.
struct Drained {
  std::vector<std::uint32_t> acknowledged;
  std::optional<FrameRequest> request;
  std::optional<Target> encoder_target;
  std::optional<bool> low_latency;
};

// The requests of one video capture between the service side and the frame
// path. Service operations write, the frame handler and the worker drain.
class Control {
 public:
  // Key or recovery request: coalesced (a pending Key is never downgraded, a
  // newer RecoverFrom replaces an older one, the first arrival time stays).
  void signal(FrameRequest request, kova_rt::Instant now);
  // A long-term reference the viewer holds; the 32 newest distinct ones are kept.
  void acknowledge(std::uint32_t frame);
  // A new target from the service (applied by the worker).
  void set_target_request(std::uint32_t bitrate, std::uint32_t fps);
  // 0 off, 1 on; taken by the next frame.
  void set_low_latency_change(std::uint8_t value);
  // The frame handler saw a frame now.
  void frame_arrived(kova_rt::Instant now);
  // frame_arrived() and drain() in one: the frame handler's one visit.
  Drained arrive_and_drain(kova_rt::Instant now);
  // Sets the stop flag and wakes every waiter.
  void stop();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // Takes every pending request.
  Drained drain();

  // The worker's side.
  std::optional<Target> take_target_request();
  std::optional<kova_rt::Instant> take_arrival();
  std::optional<kova_rt::Instant> pending_since() const;
  bool has_arrival() const;
  void set_encoder_target(std::uint32_t bitrate, std::uint32_t fps);
  // Waits until woken or for `timeout` (measured by the steady clock, so a
  // manual clock's time does not matter); false once stopped.
  bool wait_for(kova_rt::Duration timeout);

  // For tests and logs.
  std::vector<std::uint32_t> acknowledged() const;
  std::optional<FrameRequest> pending_request() const;

 private:
  Drained drain_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> acks_;
  std::int32_t pending_kind_ = -1;
  std::uint32_t pending_value_ = 0;
  std::optional<kova_rt::Instant> pending_since_;
  std::optional<kova_rt::Instant> last_arrival_;
  Target target_request_;
  Target encoder_target_;
  std::uint8_t low_latency_change_ = 2;
  std::uint64_t wakes_ = 0;
  std::uint64_t seen_wakes_ = 0;
  std::atomic<bool> stop_{false};
};

}  // namespace control

namespace stats {

inline constexpr std::size_t kMaxSamples = 512;

// What the frame path and the worker count for the next report.
struct VideoStats {
  std::mutex mu;
  std::vector<std::uint32_t> encode_us;
  std::vector<std::uint32_t> delay_us;
  std::uint64_t bytes = 0;
  std::uint32_t encoder_dropped = 0;
  std::uint32_t timed_out = 0;
  std::uint32_t link_dropped = 0;
  std::uint32_t key_frames = 0;
  std::uint32_t width = 0, height = 0, bit_depth = 0;
  std::uint8_t chroma_444 = 2;  // 2: no format yet
  std::uint64_t forced_keys = 0, rebuilds = 0;
  std::uint64_t forced_keys_reported = 0, rebuilds_reported = 0;
  std::uint32_t native_width = 0, native_height = 0;
  std::uint32_t floor = 0;
  std::uint8_t rate_control = 2;  // 0 normal, 1 low latency, 2 none yet
  std::uint32_t target_bitrate = 0;
  std::uint32_t target_fps = 0;
};

// The sample at `q` (0..1) of a sorted list: index ceil(n·q) − 1, clamped; 0 when empty.
[[nodiscard]] std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double q);

struct ReportInput {
  double elapsed_s = 1.0;
  std::uint64_t delivered = 0;  // frames since the last report
  std::uint64_t skipped = 0;
  std::uint32_t capture_fps_limit = 0;
};

// Builds the encoded HostVideoPipeline and empties the record.
[[nodiscard]] Bytes take_report(VideoStats& stats, const ReportInput& input);

}  // namespace stats

namespace refine {

enum class End { Converged, Limit, Busy };
const char* end_name(End end);

// The refinement of a still 4:4:4 picture: re-encodes of the retained
// picture after the screen stopped changing, until they get small.
class Refine {
 public:
  inline static constexpr std::chrono::milliseconds kDelay{120};
  static constexpr std::uint32_t kMaxFrames = 12;
  static constexpr std::uint32_t kSmallRun = 3;
  static constexpr std::size_t kSmallBytes = 2048;
  static constexpr std::uint32_t kMaxBusy = 12;
  static constexpr std::size_t kBusyQueue = 4;

  // A frame arrived: counts reset, next step 120 ms later.
  void on_arrival(kova_rt::Instant at);
  // Refining stops until the next arrival.
  void pause() { deadline_.reset(); }
  // A request was served instead: counts reset, next step 120 ms later.
  void restart(kova_rt::Instant now) { on_arrival(now); }

  // The outcome of one step; an end when refining stopped.
  std::optional<End> sent(std::size_t bytes, kova_rt::Instant now, kova_rt::Duration interval);
  std::optional<End> not_sent(kova_rt::Instant now, kova_rt::Duration interval);
  std::optional<End> busy(kova_rt::Instant now, kova_rt::Duration interval);

  std::optional<kova_rt::Instant> deadline() const { return deadline_; }
  std::uint32_t repeats() const { return repeats_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::optional<End> finish(End end);

  std::optional<kova_rt::Instant> deadline_;
  std::uint32_t repeats_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t small_ = 0;
  std::uint32_t busy_ = 0;
};

}  // namespace refine

// The floor state with its lock.
struct FloorBox {
  explicit FloorBox(kova_host_macos::encode::floor::Size native) : state(native) {}
  std::mutex mu;
  kova_host_macos::encode::floor::FloorState state;
};

// A frame the capture thread left to the worker, with what it drained.
struct LeftFrame {
  control::Drained drained;
  kova_host_macos::encode::Frame frame;  // its pixels owned (copied when they were lent)
  std::optional<std::uint32_t> capture_delay_us;
};

// One video capture's frame path. Shared by the capture's delivery thread and
// the worker; everything below `turn` belongs to whoever has it.
struct VideoPipeline {
  VideoPipeline(std::unique_ptr<VideoEncoder> encoder, std::shared_ptr<control::Control> control,
                std::shared_ptr<stats::VideoStats> stats, std::shared_ptr<FloorBox> floor, OutgoingSender out,
                const kova_rt::Clock& clock);

  enum Turn : std::uint32_t {
    kFree,
    kCapture,          // the capture thread encodes a frame
    kWorker,           // the worker encodes the retained picture
    kWorkerAndFrame,   // ... and `left` holds a frame for it
  };
  std::atomic<std::uint32_t> turn{kFree};
  // Written by the capture thread while the worker has the turn, before the
  // turn becomes kWorkerAndFrame; read by the worker once it sees that.
  std::optional<LeftFrame> left;
  std::unique_ptr<VideoEncoder> encoder;
  FrameRequest pending{RequestKind::Key, 0};
  std::shared_ptr<control::Control> control;
  std::shared_ptr<stats::VideoStats> stats;
  std::shared_ptr<FloorBox> floor;
  OutgoingSender out;
  const kova_rt::Clock& clock;  // outlives every capture
  std::shared_ptr<const kova_host_macos::capture::PixelBuffer> retained;
  std::optional<std::uint64_t> last_capture_us;
  std::uint32_t target_bitrate = 0;
  std::uint32_t target_fps = 0;
  std::uint64_t lease = 0;
  std::uint32_t start = 0;
  std::uint8_t stream = 0;
  std::uint32_t errors = 0;
};

// The turn for `who` when it is free (acquired), else false; nothing waits.
[[nodiscard]] bool take_turn(VideoPipeline& pipeline, VideoPipeline::Turn who);
// The worker gives its turn back, encoding first any frame left to it.
void worker_done(VideoPipeline& pipeline);
// The capture thread's frame: encoded with the turn, or left to the worker
// that has it.
void capture_frame(VideoPipeline& pipeline, control::Drained drained, const kova_host_macos::encode::Frame& frame,
                   std::optional<std::uint32_t> capture_delay_us);
// The turn for a caller that may wait (the end of a capture, after its
// threads stopped); given back with `give_turn`.
void wait_for_turn(VideoPipeline& pipeline);
void give_turn(VideoPipeline& pipeline);

// With the turn: applies what `Control::drain` took.
void apply_control(VideoPipeline& pipeline, control::Drained drained);

struct SendResult {
  bool sent = false;
  std::size_t bytes = 0;
};

// With the turn: encodes, runs the floor controller, sends. A captured
// frame's delay (at most 10 s) goes into the statistics with the rest.
SendResult encode_and_send(VideoPipeline& pipeline, const kova_host_macos::encode::Frame& frame,
                           std::optional<std::uint32_t> capture_delay_us = std::nullopt);
// With the turn: the retained picture again, captured now; none without one.
std::optional<SendResult> encode_retained(VideoPipeline& pipeline);

// The stream sink of a video capture.
class VideoSink final : public kova_host_macos::capture::StreamSink {
 public:
  VideoSink(std::shared_ptr<VideoPipeline> pipeline, std::shared_ptr<control::Control> control,
            ConsoleCheck on_console);

  void on_frame(const kova_host_macos::capture::CapturedFrame& frame) override;
  void on_audio(const float*, std::size_t, std::uint16_t, std::uint64_t) override {}
  std::expected<void, kova_host_macos::MacError> on_stopped(const kova_host_macos::MacError& error) override;

 private:
  std::shared_ptr<VideoPipeline> pipeline_;
  std::shared_ptr<control::Control> control_;
  ConsoleCheck on_console_;
  bool frame_missed_ = false;  // a frame was not handed on since the last one that was
};

namespace control {

// What the worker is handed at start.
struct WorkerSetup {
  explicit WorkerSetup(OutgoingSender sender) : out(std::move(sender)) {}
  std::shared_ptr<Control> control;
  std::shared_ptr<VideoPipeline> pipeline;
  std::shared_ptr<stats::VideoStats> stats;
  OutgoingSender out;
  std::shared_ptr<kova_host_macos::capture::FrameCounters> counters;  // may be none
  std::shared_ptr<kova_host_macos::capture::StreamControl> stream;    // may be none
  const kova_rt::Clock* clock = nullptr;
  ConsoleCheck on_console;
  std::function<void()> raise_thread;  // run first on the worker thread
  std::uint64_t lease = 0;
  kova_rt::Instant started{};
  std::uint32_t start = 0;
  std::uint8_t key = 0;
  std::uint32_t frame_rate = 30;
  bool refine = false;
};

// The pacing logic of "kova-video-ctl", one step at a time: `step` does what
// is due at `now` and answers when it next wants to run.
class Worker {
 public:
  explicit Worker(WorkerSetup setup);

  kova_rt::Instant step(kova_rt::Instant now);
  // The thread's loop: steps until the stop flag is set.
  void run();

  std::uint32_t ceiling() const { return ceiling_; }
  bool refining() const { return refine_on_; }

 private:
  void take_target(kova_rt::Instant now);
  void forward(std::uint32_t bitrate);
  void idle_recovery(kova_rt::Instant now);
  void refine_step(kova_rt::Instant now);
  void report(kova_rt::Instant now);
  kova_rt::Duration interval() const;

  WorkerSetup s_;
  std::uint32_t ceiling_;
  kova_rt::Instant next_report_;
  kova_rt::Instant last_report_;
  std::optional<std::uint32_t> raise_;
  kova_rt::Instant raise_since_{};
  std::optional<kova_rt::Instant> last_idle_;
  std::optional<kova_rt::Instant> idle_deadline_;
  bool refine_on_;
  refine::Refine refine_;
  bool forwarded_ = false;
  std::uint32_t last_bitrate_ = 0;
  std::uint64_t delivered_base_ = 0;
  std::uint64_t skipped_base_ = 0;
};

// Starts "kova-video-ctl" with `setup`; none when the thread cannot start.
std::optional<std::thread> start_worker(WorkerSetup setup);

}  // namespace control

}  // namespace kova_agent::mac_capture
