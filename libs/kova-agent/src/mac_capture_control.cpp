// The control record of a video capture and the "kova-video-ctl" worker.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "kova/v1/stats.kova.hpp"
#include "kova_agent/mac_capture_pipeline.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_rt/log.hpp"

namespace kova_agent::mac_capture::control {

namespace {

const kova_rt::log::Logger kControlLog("kova_host::agent::mac_capture::control");
const kova_rt::log::Logger kRefineLog("kova_host::agent::mac_capture::refine");

using std::chrono::milliseconds;
using kova_rt::log::kv;

// A higher frame rate has to stand this long before take_target adopts it, while a lower one
// applies at once.
constexpr kova_rt::Duration kRaiseHold = std::chrono::seconds(2);
// Least time between two turns that idle_recovery takes, counted from last_idle_.
constexpr kova_rt::Duration kIdleGap = milliseconds(250);
// How soon an idle recovery looks again when a frame had the turn.
constexpr kova_rt::Duration kTurnRetry = milliseconds(2);
constexpr kova_rt::Duration kReportEvery = std::chrono::seconds(1);

// The lower bound of 1 also keeps the divisions by ceiling_ valid: 0 becomes 1, and 500 becomes
// 240.
std::uint32_t clamp_rate(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 240); }

}  // namespace

// Control

void Control::signal(FrameRequest request, kova_rt::Instant now) {
  {
    std::lock_guard lock(mu_);
    RequestKind kind = RequestKind::Key;
    // A pending Key is never weakened by a later RecoverFrom. A request of another kind than
    // RecoverFrom is stored as Key.
    if (pending_kind_ != static_cast<std::int32_t>(RequestKind::Key) && request.kind == RequestKind::RecoverFrom)
      kind = RequestKind::RecoverFrom;
    pending_kind_ = static_cast<std::int32_t>(kind);
    // The newest value replaces the old one even when the kind stays Key.
    pending_value_ = request.acked_ltr;
    // The first request's time is kept until a drain, so repeated requests cannot keep pushing
    // back the deadline in idle_recovery.
    if (!pending_since_) pending_since_ = now;
    // Counting under the lock means a wake that comes before the worker waits is still seen by
    // wait_for.
    ++wakes_;
  }
  cv_.notify_all();
}

void Control::acknowledge(std::uint32_t frame) {
  std::lock_guard lock(mu_);
  // A repeated number keeps its place in the queue. When the queue is full, the oldest entries
  // make room for the new one.
  if (std::find(acks_.begin(), acks_.end(), frame) != acks_.end()) return;
  while (acks_.size() >= kMaxAcknowledged) acks_.pop_front();
  acks_.push_back(frame);
}

void Control::set_target_request(std::uint32_t bitrate, std::uint32_t fps) {
  {
    std::lock_guard lock(mu_);
    // An untaken target is overwritten, so the worker sees just the latest.
    target_request_ = Target{true, bitrate, fps};
    ++wakes_;
  }
  cv_.notify_all();
}

void Control::set_low_latency_change(std::uint8_t value) {
  std::lock_guard lock(mu_);
  // No wake here: the value waits for the next drain. 2 stands for no change, 0 for off and other
  // values for on.
  low_latency_change_ = value;
}

void Control::frame_arrived(kova_rt::Instant now) {
  {
    std::lock_guard lock(mu_);
    last_arrival_ = now;
    ++wakes_;
  }
  cv_.notify_all();
}

void Control::stop() {
  {
    std::lock_guard lock(mu_);
    // Stored under the mutex so that the flag cannot change between the predicate check in
    // wait_for and its sleep, which would lose the notification.
    stop_.store(true, std::memory_order_release);
    ++wakes_;
  }
  cv_.notify_all();
}

Drained Control::drain() {
  std::lock_guard lock(mu_);
  return drain_locked();
}

Drained Control::arrive_and_drain(kova_rt::Instant now) {
  Drained d;
  {
    std::lock_guard lock(mu_);
    // Marking the arrival and draining share one lock, so the worker cannot see the arrival while
    // the drained request still looks pending.
    last_arrival_ = now;
    ++wakes_;
    d = drain_locked();
  }
  cv_.notify_all();
  return d;
}

// The caller must hold mu_. This empties what goes to the encoder, but leaves target_request_ and
// last_arrival_, which the worker takes separately.
Drained Control::drain_locked() {
  Drained d;
  d.acknowledged.assign(acks_.begin(), acks_.end());
  acks_.clear();
  // A negative kind means that nothing is pending.
  if (pending_kind_ >= 0) {
    d.request = FrameRequest{static_cast<RequestKind>(pending_kind_), pending_value_};
    pending_kind_ = -1;
    pending_value_ = 0;
  }
  // With the start time gone, idle_recovery drops its deadline on the next step.
  pending_since_.reset();
  if (encoder_target_.set) {
    d.encoder_target = encoder_target_;
    encoder_target_.set = false;
  }
  if (low_latency_change_ != 2) d.low_latency = low_latency_change_ != 0;
  low_latency_change_ = 2;
  return d;
}

std::optional<Target> Control::take_target_request() {
  std::lock_guard lock(mu_);
  if (!target_request_.set) return std::nullopt;
  Target t = target_request_;
  target_request_.set = false;
  return t;
}

std::optional<kova_rt::Instant> Control::take_arrival() {
  std::lock_guard lock(mu_);
  // Reading also clears, so an arrival is handled once; several arrivals between two reads
  // collapse into the latest.
  return std::exchange(last_arrival_, std::nullopt);
}

bool Control::has_arrival() const {
  std::lock_guard lock(mu_);
  return last_arrival_.has_value();
}

std::optional<kova_rt::Instant> Control::pending_since() const {
  std::lock_guard lock(mu_);
  return pending_since_;
}

void Control::set_encoder_target(std::uint32_t bitrate, std::uint32_t fps) {
  std::lock_guard lock(mu_);
  // This does not wake anyone; the target is handed over by the next drain.
  encoder_target_ = Target{true, bitrate, fps};
}

bool Control::wait_for(kova_rt::Duration timeout) {
  std::unique_lock lock(mu_);
  // A wake counted since the last wait ends this one at once, and a deadline already past gives a
  // zero timeout. seen_wakes_ is a single value, so two waiting threads would consume each other's
  // wakes.
  cv_.wait_for(lock, std::max(timeout, kova_rt::Duration::zero()),
               [&] { return stopped() || wakes_ != seen_wakes_; });
  seen_wakes_ = wakes_;
  return !stopped();
}

std::vector<std::uint32_t> Control::acknowledged() const {
  std::lock_guard lock(mu_);
  return {acks_.begin(), acks_.end()};
}

std::optional<FrameRequest> Control::pending_request() const {
  std::lock_guard lock(mu_);
  if (pending_kind_ < 0) return std::nullopt;
  return FrameRequest{static_cast<RequestKind>(pending_kind_), pending_value_};
}

// Worker

Worker::Worker(WorkerSetup setup)
    : s_(std::move(setup)),
      ceiling_(clamp_rate(s_.frame_rate)),
      next_report_(s_.started + kReportEvery),
      last_report_(s_.started),
      refine_on_(s_.refine) {
  // The counters keep running totals, so the starting values are noted and the first report covers
  // only what came after them.
  if (s_.counters) {
    delivered_base_ = s_.counters->delivered.load(std::memory_order_relaxed);
    skipped_base_ = s_.counters->skipped.load(std::memory_order_relaxed);
  }
}

kova_rt::Duration Worker::interval() const {
  return std::chrono::duration_cast<kova_rt::Duration>(std::chrono::duration<double>(1.0 / ceiling_));
}

void Worker::forward(std::uint32_t bitrate) {
  // The ceiling is sent rather than the requested rate, so a raise still on hold does not reach
  // the encoder early.
  s_.control->set_encoder_target(bitrate, ceiling_);
  forwarded_ = true;
  last_bitrate_ = bitrate;
}

void Worker::take_target(kova_rt::Instant now) {
  const std::uint32_t before = ceiling_;
  if (auto target = s_.control->take_target_request()) {
    const std::uint32_t t = clamp_rate(target->fps);
    // A target at or below the ceiling also cancels a waiting raise.
    if (t <= ceiling_) {
      raise_.reset();
      if (t < ceiling_) ceiling_ = t;
      if (t < before || !forwarded_ || last_bitrate_ != target->bitrate) forward(target->bitrate);
    } else {
      // A raise waits until it has stood for 2 s; a newer one keeps the start.
      if (!raise_) raise_since_ = now;
      // With a ceiling of 30, a request for 60 at 0 s and one for 120 at 1 s give a ceiling of 120
      // at 2 s.
      raise_ = t;
      // The bitrate itself does not wait for the frame rate.
      if (!forwarded_ || last_bitrate_ != target->bitrate) forward(target->bitrate);
    }
  }
  // Checked on each step, since the hold usually ends without a new target coming in.
  if (raise_ && now - raise_since_ >= kRaiseHold) {
    ceiling_ = *raise_;
    raise_.reset();
    if (forwarded_) forward(last_bitrate_);
  }
  if (ceiling_ != before) {
    kControlLog.debug("capture frame-rate ceiling", kv("fps", ceiling_));
    if (s_.stream) s_.stream->set_frame_rate(ceiling_);
  }
}

void Worker::idle_recovery(kova_rt::Instant now) {
  const auto since = s_.control->pending_since();
  if (!since) {
    idle_deadline_.reset();
    return;
  }
  // One and a half frame intervals, kept within bounds: 60 fps gives 25 ms, 240 fps gives 20 ms
  // instead of 6.25, and 10 fps gives 100 ms instead of 150.
  const auto wait = std::clamp<kova_rt::Duration>(
      std::chrono::duration_cast<kova_rt::Duration>(std::chrono::duration<double>(1.5 / ceiling_)), milliseconds(20),
      milliseconds(100));
  kova_rt::Instant deadline = *since + wait;
  if (last_idle_) deadline = std::max(deadline, *last_idle_ + kIdleGap);
  idle_deadline_ = deadline;
  if (now < deadline) return;
  // Cleared before the early return below, or step would keep returning a time already past and
  // the worker would spin.
  idle_deadline_.reset();
  if (s_.on_console && !s_.on_console()) return;
  if (!take_turn(*s_.pipeline, VideoPipeline::kWorker)) {
    // A frame is being encoded just now: it takes what is pending with it,
    // or this looks again shortly.
    idle_deadline_ = now + kTurnRetry;
    return;
  }
  last_idle_ = now;
  bool served = false;
  // Drained only once the turn is held; otherwise the request would be taken away from the frame
  // that is being encoded.
  apply_control(*s_.pipeline, s_.control->drain());
  if (s_.pipeline->pending.kind != RequestKind::Normal && s_.pipeline->retained) {
    kControlLog.debug("idle recovery from the retained picture", kv("req", debug_form(s_.pipeline->pending)));
    (void)encode_retained(*s_.pipeline);
    served = true;
  }
  worker_done(*s_.pipeline);
  // Marks an arrival that step picks up after refine_step, and wakes the worker's next wait.
  if (served) s_.control->frame_arrived(now);
}

void Worker::refine_step(kova_rt::Instant now) {
  if (!refine_on_) return;
  const auto deadline = refine_.deadline();
  if (!deadline || now < *deadline) return;
  if (s_.control->has_arrival()) return;  // the next step sees it and restarts

  // A frame being encoded just now is an arrival: the next step restarts.
  if (!take_turn(*s_.pipeline, VideoPipeline::kWorker)) return;
  std::optional<refine::End> end;
  {
    // Gives the turn back on each early return below as well as at the normal end.
    struct Done {
      VideoPipeline& p;
      ~Done() { worker_done(p); }
    } done{*s_.pipeline};
    const auto format = s_.pipeline->encoder->format();
    // Repeats are made only for 4:4:4. Clearing refine_on_ also stops step from passing on
    // arrivals.
    if (!format || !format->chroma_444) {
      refine_on_ = false;
      refine_.pause();
      return;
    }
    if (!s_.pipeline->retained) {
      refine_.pause();
      return;
    }
    // With the outgoing queue this full, nothing is encoded and the refine state is told to deal
    // with the delay.
    if (s_.out.queued() >= refine::Refine::kBusyQueue) {
      end = refine_.busy(now, interval());
    } else {
      apply_control(*s_.pipeline, s_.control->drain());
      // A request that came in since idle_recovery ran goes first, and the build-up then starts
      // over.
      if (s_.pipeline->pending.kind != RequestKind::Normal) {
        kControlLog.debug("idle recovery from the retained picture", kv("req", debug_form(s_.pipeline->pending)));
        (void)encode_retained(*s_.pipeline);
        refine_.restart(now);
        return;
      }
      const auto result = encode_retained(*s_.pipeline);
      // Bytes count only for a frame that was really sent; a missing or unsent result takes the
      // other path.
      if (result && result->sent) {
        end = refine_.sent(result->bytes, now, interval());
      } else {
        end = refine_.not_sent(now, interval());
      }
    }
  }
  if (end) {
    kRefineLog.debug("still build-up", kv("repeats", refine_.repeats()), kv("bytes", refine_.bytes()),
                     kv("end", refine::end_name(*end)));
  }
}

void Worker::report(kova_rt::Instant now) {
  if (now < next_report_) return;
  // Counted from now, not from the missed time, so a late step does not cause a burst of reports.
  next_report_ = now + kReportEvery;
  // The floor of 1 ms keeps the elapsed time above zero for rates worked out from it.
  const double elapsed = std::max(0.001, std::chrono::duration<double>(now - last_report_).count());
  last_report_ = now;
  stats::ReportInput in;
  in.elapsed_s = elapsed;
  if (s_.counters) {
    const std::uint64_t d = s_.counters->delivered.load(std::memory_order_relaxed);
    const std::uint64_t k = s_.counters->skipped.load(std::memory_order_relaxed);
    in.delivered = d - delivered_base_;
    in.skipped = k - skipped_base_;
    // The bases move on before the send, so these counts are not repeated if try_send fails.
    delivered_base_ = d;
    skipped_base_ = k;
  }
  in.capture_fps_limit = s_.stream ? s_.stream->frame_rate() : 0;
  AgentMessage message =
      kova_wire::compact::ipc::PipelineStats{s_.key, s_.start, s_.lease, stats::take_report(*s_.stats, in)};
  (void)s_.out.try_send(std::move(message));
}

// Targets go first because the later stages use the ceiling, and recovery runs before refining.
// The result is the earliest time at which something is due, though a wake can bring the next step
// sooner.
kova_rt::Instant Worker::step(kova_rt::Instant now) {
  take_target(now);
  if (auto arrival = s_.control->take_arrival(); arrival && refine_on_) refine_.on_arrival(*arrival);
  idle_recovery(now);
  refine_step(now);
  // A served recovery marks an arrival: refining restarts from it.
  if (auto arrival = s_.control->take_arrival(); arrival && refine_on_) refine_.on_arrival(*arrival);
  report(now);

  kova_rt::Instant next = next_report_;
  if (idle_deadline_) next = std::min(next, *idle_deadline_);
  if (refine_on_ && refine_.deadline()) next = std::min(next, *refine_.deadline());
  // Without this the worker could sleep past the end of the hold.
  if (raise_) next = std::min(next, raise_since_ + kRaiseHold);
  return next;
}

void Worker::run() {
  // The first step runs before any wait, because it supplies the first deadline.
  kova_rt::Instant next = step(s_.clock->now());
  while (s_.control->wait_for(next - s_.clock->now())) next = step(s_.clock->now());
}

std::optional<std::thread> start_worker(WorkerSetup setup) {
  try {
    // The setup moves into the thread, so the worker is built, run and destroyed there.
    return std::thread([setup = std::move(setup)]() mutable {
      pthread_setname_np(pthread_self(), "kova-video-ctl");
      if (setup.raise_thread) setup.raise_thread();
      Worker(std::move(setup)).run();
    });
  } catch (const std::system_error&) {
    // A failed thread start is reported as an empty result instead of an exception.
    kControlLog.warn("video control worker did not start");
    return std::nullopt;
  }
}

}  // namespace kova_agent::mac_capture::control
