// The frame path of a video capture: frame handler, control application,
// encode-and-send, statistics and the refinement counts.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kova/v1/enums.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_agent/mac_capture_pipeline.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_rt/log.hpp"

namespace kova_agent::mac_capture {

namespace {

const kova_rt::log::Logger kPipelineLog("kova_host::agent::mac_capture");

using kova_rt::log::kv;
namespace ipc = kova_wire::compact::ipc;
namespace enc = kova_host_macos::encode;
namespace kfloor = kova_host_macos::encode::floor;

// Ten seconds. on_frame passes on no delay sample above this, which also keeps the value well
// inside 32 bits.
constexpr std::uint64_t kMaxDelayUs = 10'000'000;

// A full list drops later samples, so memory stays bounded and the percentiles of a long interval
// describe its earliest frames. take_report swaps the list out, which makes room again.
void add_sample(std::vector<std::uint32_t>& list, std::uint32_t v) {
  if (list.size() < stats::kMaxSamples) list.push_back(v);
}

}  // namespace

// A time before the clock's epoch gives 0, since casting a negative count to unsigned would turn
// it into a huge one.
std::uint64_t monotonic_us(kova_rt::Instant at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Statistics

namespace stats {

// Nearest-rank percentile over a list that must already be sorted ascending. With 10 samples, q
// 0.5 gives rank 5 and index 4, and q 0.95 gives rank ceil(9.5) = 10 and index 9. An empty list
// gives 0.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(sorted.size()) * q));
  // Rank 0 (q of 0) must not wrap below zero, and the upper bound keeps a q above 1 inside the
  // list.
  const std::size_t index = std::min(rank == 0 ? 0 : rank - 1, sorted.size() - 1);
  return sorted[index];
}

// Builds one interval's report and starts the next one. Counters and sample lists are taken and
// zeroed, while levels such as size, target and floor stay for the next report. in.elapsed_s is a
// divisor and has to be above zero.
Bytes take_report(VideoStats& s, const ReportInput& in) {
  std::vector<std::uint32_t> encode, delay;
  kova::v1::HostVideoPipeline m;
  {
    // encode_and_send takes this same lock for each frame, so the lists are only swapped out here
    // and sorted after it is released.
    std::lock_guard lock(s.mu);
    encode.swap(s.encode_us);
    delay.swap(s.delay_us);
    m.set_encoder_dropped(std::exchange(s.encoder_dropped, 0));
    m.set_encoder_timeouts(std::exchange(s.timed_out, 0));
    m.set_link_dropped(std::exchange(s.link_dropped, 0));
    m.set_service_dropped(0);
    m.set_key_frames(std::exchange(s.key_frames, 0));
    // Bytes to kilobits per second: 1,250,000 bytes over 2 s give 5000. The cap on the next line
    // matters because converting a double beyond the 32-bit range is undefined.
    const double kbps = static_cast<double>(std::exchange(s.bytes, 0)) * 8.0 / in.elapsed_s / 1000.0;
    m.set_sent_kbps(static_cast<std::uint32_t>(std::min(kbps, 4294967295.0)));
    m.set_encoder_target_kbps(s.target_bitrate / 1000);
    m.set_encoder_target_fps(s.target_fps);
    m.set_width(s.width);
    m.set_height(s.height);
    m.set_bit_depth(s.bit_depth);
    m.set_chroma(static_cast<kova::v1::Chroma>(s.width == 0 ? 0 : (s.chroma_444 == 1 ? 2 : 1)));
    m.set_rate_control(s.rate_control == 0 ? "normal" : s.rate_control == 1 ? "low-latency" : "");
    // Turns a running total into the growth since the last report. With base 5 and now 8 it
    // reports 3; if the total then falls to 2 it reports 0 and counts on from 2.
    auto increase = [](std::uint64_t now, std::uint64_t& base) {
      const std::uint64_t d = now >= base ? now - base : 0;
      base = now;
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(d, std::numeric_limits<std::uint32_t>::max()));
    };
    m.set_forced_keys(increase(s.forced_keys, s.forced_keys_reported));
    m.set_encoder_rebuilds(increase(s.rebuilds, s.rebuilds_reported));
    // encode_and_send stores only 0 or 1 as the rate control. While the value is 2, the floor and
    // native size are reported as 0 and the rate control as an empty string.
    const bool mode = s.rate_control != 2;
    m.set_floor_kbps(mode ? s.floor / 1000 : 0);
    m.set_native_width(mode ? s.native_width : 0);
    m.set_native_height(mode ? s.native_height : 0);
  }
  m.set_captured_fps(static_cast<float>(static_cast<double>(in.delivered) / in.elapsed_s));
  m.set_idle_fps(static_cast<float>(static_cast<double>(in.skipped) / in.elapsed_s));
  m.set_capture_fps_limit(in.capture_fps_limit);
  // percentile needs ascending order, and back() is the maximum only after sorting.
  std::sort(encode.begin(), encode.end());
  std::sort(delay.begin(), delay.end());
  auto ms = [](std::uint32_t us) { return static_cast<float>(us / 1000.0); };
  m.set_encode_ms_p50(ms(percentile(encode, 0.5)));
  m.set_encode_ms_p95(ms(percentile(encode, 0.95)));
  // percentile copes with an empty list by itself, but back() on one is undefined, hence the
  // check.
  m.set_encode_ms_max(ms(encode.empty() ? 0 : encode.back()));
  m.set_capture_delay_ms_p50(ms(percentile(delay, 0.5)));
  m.set_capture_delay_ms_p95(ms(percentile(delay, 0.95)));
  m.set_capture_delay_ms_max(ms(delay.empty() ? 0 : delay.back()));
  const std::string encoded = m.encode(kova_wire::Profile::Strict);
  return Bytes(encoded.begin(), encoded.end());
}

}  // namespace stats

// Refinement counts

namespace refine {

const char* end_name(End end) {
  switch (end) {
    case End::Converged: return "Converged";
    case End::Limit: return "Limit";
    case End::Busy: return "Busy";
  }
  // Reached only by a value outside the enumerators, which is named like Limit.
  return "Limit";
}

// A new picture restarts the refinement: all counts begin again and the first repeat is due kDelay
// after the arrival.
void Refine::on_arrival(kova_rt::Instant at) {
  deadline_ = at + kDelay;
  repeats_ = 0;
  bytes_ = 0;
  small_ = 0;
  busy_ = 0;
}

// Clearing the deadline ends the run; the next on_arrival sets a new one.
std::optional<End> Refine::finish(End end) {
  deadline_.reset();
  return end;
}

// Counts a repeat that went out. Enough small frames in a row mean that repeating adds little
// more, so the run ends as Converged; otherwise it goes on until kMaxFrames.
std::optional<End> Refine::sent(std::size_t bytes, kova_rt::Instant now, kova_rt::Duration interval) {
  ++repeats_;
  bytes_ += bytes;
  // Only consecutive small frames count; one of kSmallBytes or more sets the run back to zero.
  small_ = bytes < kSmallBytes ? small_ + 1 : 0;
  busy_ = 0;
  // Tested before the limit, so a frame that meets both conditions ends the run as Converged.
  if (small_ >= kSmallRun) return finish(End::Converged);
  if (repeats_ >= kMaxFrames) return finish(End::Limit);
  deadline_ = now + interval;
  return std::nullopt;
}

std::optional<End> Refine::not_sent(kova_rt::Instant now, kova_rt::Duration interval) {
  // A step that sent nothing still counts toward the limit, so an encoder
  // that keeps dropping cannot keep refining forever.
  ++repeats_;
  // Without a frame there is no size to judge, so the run of small frames starts over.
  small_ = 0;
  busy_ = 0;
  if (repeats_ >= kMaxFrames) return finish(End::Limit);
  deadline_ = now + interval;
  return std::nullopt;
}

// Counts tries in a row that found the pipeline busy. They use up no repeats and leave the small
// run alone; sent and not_sent both reset the count.
std::optional<End> Refine::busy(kova_rt::Instant now, kova_rt::Duration interval) {
  if (++busy_ >= kMaxBusy) return finish(End::Busy);
  deadline_ = now + interval;
  return std::nullopt;
}

}  // namespace refine

// The pipeline

VideoPipeline::VideoPipeline(std::unique_ptr<VideoEncoder> encoder_, std::shared_ptr<control::Control> control_,
                             std::shared_ptr<stats::VideoStats> stats_, std::shared_ptr<FloorBox> floor_,
                             OutgoingSender out_, const kova_rt::Clock& clock_)
    : encoder(std::move(encoder_)),
      control(std::move(control_)),
      stats(std::move(stats_)),
      floor(std::move(floor_)),
      out(std::move(out_)),
      clock(clock_) {}

// The turn

bool take_turn(VideoPipeline& p, VideoPipeline::Turn who) {
  // compare_exchange overwrites its expected value on failure, so it needs a variable. Acquire
  // pairs with the release in give_turn: the new holder sees all that the previous one wrote to
  // the pipeline.
  std::uint32_t free = VideoPipeline::kFree;
  return p.turn.compare_exchange_strong(free, who, std::memory_order_acquire, std::memory_order_relaxed);
}

// For the holder only, as the store is unconditional. A worker has to end with worker_done
// instead, because freeing the turn over kWorkerAndFrame would strand the frame left in p.left.
void give_turn(VideoPipeline& p) {
  p.turn.store(VideoPipeline::kFree, std::memory_order_release);
  p.turn.notify_all();
}

// Blocks until the turn is held as kCapture. During that time capture_frame waits as well and
// leaves no frame behind.
void wait_for_turn(VideoPipeline& p) {
  while (!take_turn(p, VideoPipeline::kCapture)) {
    const std::uint32_t seen = p.turn.load(std::memory_order_relaxed);
    // The turn may have come free since the failed attempt. Sleeping on kFree would then last
    // until somebody else took it, so the loop tries again at once.
    if (seen != VideoPipeline::kFree) p.turn.wait(seen, std::memory_order_relaxed);
  }
}

namespace {

// With the turn: a captured frame, after what was drained at its arrival.
void encode_captured(VideoPipeline& p, control::Drained drained, const enc::Frame& frame,
                     std::optional<std::uint32_t> capture_delay_us) {
  // Control goes first, so a new bitrate or a key request already shapes this frame.
  apply_control(p, std::move(drained));
  if (const auto* native = std::get_if<std::shared_ptr<const kova_host_macos::capture::PixelBuffer>>(&frame.pixels)) {
    // Only a shared buffer can be kept for encode_retained; lent pixels are gone once the delivery
    // returns.
    p.retained = *native;
  }
  (void)encode_and_send(p, frame, capture_delay_us);
}

// The frame with pixels of its own: lent pixels are copied, as they are only
// valid during the delivery.
enc::Frame with_own_pixels(const enc::Frame& frame) {
  const auto* raw = std::get_if<kova_host_macos::capture::RawPixels>(&frame.pixels);
  if (raw == nullptr) return frame;
  auto copy = std::make_shared<kova_host_macos::capture::PixelBuffer>();
  copy->width = frame.width;
  copy->height = frame.height;
  copy->bytes_per_row = raw->bytes_per_row;
  copy->bytes.assign(raw->data, raw->data + raw->length);
  enc::Frame out = frame;
  out.pixels = std::shared_ptr<const kova_host_macos::capture::PixelBuffer>(std::move(copy));
  out.dirty.reset();  // lent as well: the frame counts as changed throughout
  return out;
}

}  // namespace

// Ends the worker's turn. It loops because the capture thread can leave another frame while the
// one before is being encoded.
void worker_done(VideoPipeline& p) {
  for (;;) {
    std::uint32_t mine = VideoPipeline::kWorker;
    // Succeeds only when no frame was left. On failure the acquire makes the contents of p.left
    // visible, paired with the release in capture_frame.
    if (p.turn.compare_exchange_strong(mine, VideoPipeline::kFree, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      p.turn.notify_all();
      return;
    }
    // The capture thread left a frame: it goes out before the turn does.
    LeftFrame left = std::move(*p.left);
    // The slot has to be empty before the store below: once the turn reads kWorker again, the
    // capture thread may refill it. The notify wakes a capture thread that waits with its next
    // frame.
    p.left.reset();
    p.turn.store(VideoPipeline::kWorker, std::memory_order_release);
    p.turn.notify_all();
    encode_captured(p, std::move(left.drained), left.frame, left.capture_delay_us);
  }
}

// Encodes at once if the turn is free, leaves the frame to a worker that holds it, or waits if one
// is already left. At most one frame is left at a time, so frames keep their order.
void capture_frame(VideoPipeline& p, control::Drained drained, const enc::Frame& frame,
                   std::optional<std::uint32_t> capture_delay_us) {
  for (;;) {
    if (take_turn(p, VideoPipeline::kCapture)) {
      encode_captured(p, std::move(drained), frame, capture_delay_us);
      give_turn(p);
      return;
    }
    const std::uint32_t seen = p.turn.load(std::memory_order_acquire);
    if (seen == VideoPipeline::kWorkerAndFrame || seen == VideoPipeline::kCapture) {
      // The frame left before is not taken yet (the worker's encode outlasted
      // a frame interval), or the capture is ending: this one waits for that.
      p.turn.wait(seen, std::memory_order_acquire);
      continue;
    }
    // The turn came free after the failed attempt, so it is tried again.
    if (seen != VideoPipeline::kWorker) continue;
    // Written before the state changes, as the worker reads the slot only after seeing
    // kWorkerAndFrame. Lent pixels are copied here because this call returns before the worker
    // encodes them.
    p.left = LeftFrame{std::move(drained), with_own_pixels(frame), capture_delay_us};
    std::uint32_t expected = VideoPipeline::kWorker;
    if (p.turn.compare_exchange_strong(expected, VideoPipeline::kWorkerAndFrame, std::memory_order_release,
                                       std::memory_order_relaxed)) {
      return;
    }
    // The worker gave the turn back meanwhile: the frame is this thread's again.
    drained = std::move(p.left->drained);
    // The drained control was moved back first, so its targets and requests are not lost when the
    // loop tries again.
    p.left.reset();
  }
}

// Needs the turn, since it changes the encoder and the pending request without a lock.
void apply_control(VideoPipeline& p, control::Drained drained) {
  if (drained.encoder_target) {
    kPipelineLog.debug("encoder target", kv("bps", drained.encoder_target->bitrate),
                       kv("fps", drained.encoder_target->fps));
    p.encoder->set_target(drained.encoder_target->bitrate, drained.encoder_target->fps);
    p.target_bitrate = drained.encoder_target->bitrate;
    p.target_fps = drained.encoder_target->fps;
  }
  for (const std::uint32_t frame : drained.acknowledged) p.encoder->acknowledge_ltr(frame);
  if (drained.low_latency) {
    kPipelineLog.debug("encoder mode: low latency", kv("on", *drained.low_latency));
    p.encoder->set_low_latency(*drained.low_latency);
  }
  // A pending key request outranks recovery, as a key frame needs no earlier picture. After
  // RecoverFrom 7, a RecoverFrom 9 replaces it and a Key replaces that; a later RecoverFrom 12 is
  // then ignored.
  if (drained.request && p.pending.kind != RequestKind::Key) {
    if (drained.request->kind == RequestKind::Key) {
      p.pending = FrameRequest{RequestKind::Key, 0};
    } else if (drained.request->kind == RequestKind::RecoverFrom) {
      p.pending = *drained.request;
    }
  }
}

// Needs the turn. It uses up the pending request, encodes, feeds the size to the floor state,
// queues the frame and records the statistics. The result says sent only if the link's queue
// accepted the frame.
SendResult encode_and_send(VideoPipeline& p, const enc::Frame& frame, std::optional<std::uint32_t> capture_delay_us) {
  // Taken before encoding so that it applies once; a failed encode or a refused send below puts a
  // key request in its place.
  const FrameRequest request = std::exchange(p.pending, FrameRequest{});
  std::uint64_t capture_us = frame.capture_us;
  // Capture times must strictly increase. After 1000, a frame stamped 990 or 1000 becomes 1001.
  // encode_retained stamps repeats with the current time, which can be later than the next
  // captured frame's own stamp.
  if (p.last_capture_us && capture_us <= *p.last_capture_us) capture_us = *p.last_capture_us + 1;
  p.last_capture_us = capture_us;
  enc::Frame input = frame;
  input.capture_us = capture_us;

  // An encode that returns no frame looks the same for a timeout and a drop; only a rise of this
  // counter tells them apart.
  const std::uint64_t timeouts_before = p.encoder->counters().timeouts;
  const kova_rt::Instant began = p.clock.now();
  auto outcome = p.encoder->encode_frame(input, request);
  const kova_rt::Instant ended = p.clock.now();
  const auto took_us = std::chrono::duration_cast<std::chrono::microseconds>(ended - began).count();
  const auto duration_us =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(took_us, 0, std::numeric_limits<std::uint32_t>::max()));

  // Null both for an error and for a success without a frame. The frame stays owned by outcome.
  enc::EncodedFrame* coded = outcome && *outcome ? &**outcome : nullptr;
  const auto session = p.encoder->session();
  // Based on the session's actual size, unlike level_floor below, which uses the size of the
  // chosen level. Without a session it is 0.
  const std::uint32_t encoder_floor =
      session ? kfloor::bitrate_floor(session->width, session->height, p.encoder->target_fps()) : 0;

  // Bitrate floor and capture size.
  kfloor::Size native;
  std::uint32_t level_floor = 0;
  {
    // Released before the statistics lock is taken, so this function never holds both.
    std::lock_guard lock(p.floor->mu);
    const auto applied = p.floor->state.on_encode(
        ended, coded ? std::optional<std::uint64_t>(coded->data.size()) : std::nullopt, p.target_bitrate,
        p.target_fps);
    if (applied) {
      kPipelineLog.debug("capture size for the bitrate",
                         kv("size", fmt::format("({}, {})", applied->size.width, applied->size.height)),
                         kv("bps", p.target_bitrate), kv("floor", encoder_floor), kv("strained", applied->strained),
                         kv("level", applied->level));
    }
    native = p.floor->state.native();
    const auto level = kfloor::level_size(native, p.floor->state.level());
    level_floor = kfloor::bitrate_floor(level.width, level.height, p.target_fps);
  }

  // The outcome; what it counts goes into the statistics below, all under
  // one hold of their lock.
  SendResult result;
  bool refused = false, timed_out = false, dropped = false, key = false;
  if (coded) {
    if (coded->flags & (ipc::kFrameKey | ipc::kFrameRecovery)) {
      kPipelineLog.debug("key or recovery frame", kv("frame", coded->frame_number), kv("bytes", coded->data.size()),
                         kv("flags", coded->flags), kv("req", debug_form(request)));
    }
    // If the capture was stopped during the encode, the frame is discarded and counts neither as
    // sent nor as refused.
    if (!p.control->stopped()) {
      // Size and flags are read before the data is moved into the message.
      const std::size_t bytes = coded->data.size();
      key = (coded->flags & ipc::kFrameKey) != 0;
      AgentMessage message = ipc::VideoFrame{
          p.stream,
          p.start,
          coded->frame_number,
          coded->flags,
          coded->reference_kind == 0 ? std::nullopt : std::optional<std::uint32_t>(coded->reference),
          capture_us,
          p.lease,
          std::move(coded->data)};
      const bool queued = fit_for_link(message) && p.out.try_send(std::move(message)).has_value();
      if (queued) {
        result = SendResult{true, bytes};
      } else {
        refused = true;
        // The receiver will lack this frame and later ones could refer to it, so the next one is
        // requested as a key frame.
        p.pending = FrameRequest{RequestKind::Key, 0};
      }
    }
  } else if (outcome) {
    if (p.encoder->counters().timeouts > timeouts_before) {
      timed_out = true;
    } else {
      dropped = true;
    }
  } else {
    const MacError& error = outcome.error();
    // Only the first three failures are logged, so a lasting fault does not flood the log.
    if (++p.errors <= 3) kPipelineLog.warn(fmt::format("video frame failed: {}", error.text()));
    p.pending = FrameRequest{RequestKind::Key, 0};
  }

  const enc::EncoderCounters counters = p.encoder->counters();
  const auto& format = p.encoder->format();
  stats::VideoStats& st = *p.stats;
  // Held to the end of the function, so take_report sees a frame's numbers either completely or
  // not at all.
  std::lock_guard lock(st.mu);
  if (capture_delay_us) add_sample(st.delay_us, *capture_delay_us);
  // Reports the target raised to the floor: 1,000,000 bps with a floor of 1,500,000 shows as
  // 1,500,000.
  st.target_bitrate = std::max(p.target_bitrate, encoder_floor);
  st.target_fps = p.target_fps;
  st.forced_keys = counters.forced_keys;
  // Sessions rebuilt after the system stopped answering, and renewed after drops.
  st.rebuilds = counters.rebuilds + counters.renewals;
  st.native_width = native.width;
  st.native_height = native.height;
  st.floor = level_floor;
  st.rate_control = session && session->low_latency ? 1 : 0;
  if (result.sent) {
    st.bytes += result.bytes;
    if (key) ++st.key_frames;
  }
  if (refused) ++st.link_dropped;
  if (timed_out) ++st.timed_out;
  if (dropped) ++st.encoder_dropped;
  // Sampled for each call, including encodes that failed, timed out or were dropped.
  add_sample(st.encode_us, duration_us);
  if (format) {
    st.width = format->width;
    st.height = format->height;
    st.bit_depth = format->bit_depth;
    st.chroma_444 = format->chroma_444 ? 1 : 0;
  }
  return result;
}

// Encodes the last kept picture again; needs the turn. nullopt means there was nothing to repeat,
// while a result with sent false means an attempt that put nothing on the link.
std::optional<SendResult> encode_retained(VideoPipeline& p) {
  if (!p.retained) return std::nullopt;
  auto picture = std::move(p.retained);
  enc::Frame frame;
  frame.capture_us = monotonic_us(p.clock.now());
  frame.width = picture->width;
  frame.height = picture->height;
  frame.pixels = picture;
  const SendResult result = encode_and_send(p, frame);
  // Put back so that the same picture can be repeated again.
  p.retained = std::move(picture);
  return result;
}

// The sink

VideoSink::VideoSink(std::shared_ptr<VideoPipeline> pipeline, std::shared_ptr<control::Control> control,
                     ConsoleCheck on_console)
    : pipeline_(std::move(pipeline)), control_(std::move(control)), on_console_(std::move(on_console)) {}

void VideoSink::on_frame(const kova_host_macos::capture::CapturedFrame& frame) {
  const kova_rt::Instant now = pipeline_->clock.now();
  const std::uint64_t now_us = monotonic_us(now);
  // A capture stamp ahead of the clock counts as no delay instead of wrapping around.
  const std::uint64_t delay = now_us > frame.capture_us ? now_us - frame.capture_us : 0;
  if (control_->stopped()) return;
  if (on_console_ && !on_console_()) {
    // The next accepted frame then goes without dirty rectangles, since they would be relative to
    // a picture the encoder never got. Control is not drained here and waits for that frame.
    frame_missed_ = true;
    return;
  }
  control::Drained drained = control_->arrive_and_drain(now);

  enc::Frame input;
  input.capture_us = frame.capture_us;
  input.width = frame.width;
  input.height = frame.height;
  // The dirty rectangles describe the frame against the one before, which
  // the encoder must have been given.
  if (frame.dirty && !frame_missed_) input.dirty = std::span(*frame.dirty);
  frame_missed_ = false;
  if (const auto* native = std::get_if<std::shared_ptr<const kova_host_macos::capture::PixelBuffer>>(&frame.pixels)) {
    input.pixels = *native;
  } else {
    input.pixels = std::get<kova_host_macos::capture::RawPixels>(frame.pixels);
  }
  capture_frame(*pipeline_, std::move(drained), input,
                delay <= kMaxDelayUs ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(delay)) : std::nullopt);
}

std::expected<void, kova_host_macos::MacError> VideoSink::on_stopped(const kova_host_macos::MacError& error) {
  if (control_->stopped()) return {};
  // Set before reporting, so a second call returns above and on_frame ignores frames that still
  // arrive.
  control_->stop();
  const MacError& reported = error;
  const bool permission = reported.is_permission_missing();
  const std::string text = reported.text();
  // The stream's names are fixed from the start; the sender is shared.
  AgentMessage message = ipc::StreamFailed{pipeline_->stream, pipeline_->start, text, permission};
  // The error goes back to the caller only when the failure message could not be queued.
  if (!pipeline_->out.try_send(std::move(message))) return std::unexpected(error);
  return {};
}

}  // namespace kova_agent::mac_capture
