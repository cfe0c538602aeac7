/*
 * Joins the video sender, the rate controller, the pacer and the audio queue into one flow. Frames
 * enter through the send calls and wait in queues, while link samples reach on_path_stats, which
 * derives caps, token budgets and the share of other traffic. State is shared by copying: after a
 * figure changes, sync_inputs must run before the video side acts on it. What the video side asks
 * for is moved by collect_events into one event queue that poll_event empties. Bulk changes to the
 * video queue must be followed by reindex_queue, or the frame counts and earliest deadline go
 * stale.
 */
#include "kova_flow/flow_sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kova_flow/audio_writer.hpp"
#include "kova_rt/log.hpp"
#include "flow_math.hpp"

namespace kova_flow {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// In bytes per second, which makes 2.5 Mbit/s.
constexpr double kPacerStartRate = 312'500;
// Equal to 5 ms at the start rate, so the bucket starts full.
constexpr double kPacerStartTokens = 1'562.5;
// The most bulk bytes carried over to the next sample, where the flow's
// estimate of its own departed bytes ran ahead of the link's count.
constexpr std::uint64_t kYieldingUnseenMax = 4 << 20;
const kova_rt::log::Logger kFlowLog("kova_session::media::flow");

using detail::secs;
Duration from_secs(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

}  // namespace

// ---- Token buckets and the controller's figures ---------------------------

double TokenBucket::refill(Instant now) {
  // A time before the last refill adds nothing, and last does not move back, so no interval is
  // credited twice.
  const Duration elapsed = now > last ? now - last : Duration::zero();
  tokens = std::min(tokens + secs(elapsed) * rate, cap);
  last = std::max(last, now);
  return tokens;
}

// The balance may go negative, which lets a datagram leave in full and be paid for afterwards. The
// floor limits how long that debt can block sending.
void TokenBucket::charge(Instant now, double bytes) { tokens = std::max(refill(now) - bytes, floor); }

// Works from the stored balance without refilling it. From zero or below it waits for one whole
// token: -6'249 at 312'500 bytes/s takes 20 ms. The tiny minimum rate avoids a division by zero.
Instant TokenBucket::ready_at(Instant now) const {
  if (tokens > 0) return now;
  return std::max(last, now) + from_secs((1 - tokens) / std::max(rate, 1e-9));
}

// ---- Construction and the small operations --------------------------------

FlowSender::FlowSender(std::size_t max_datagram, Instant now)
    : rate_(now),
      max_datagram_(max_datagram),
      origin_(now),
      latest_(now),
      counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // The cap is 5 ms of sending and the floor 20 ms of debt, the same proportions that
  // set_pacer_rate keeps.
  pacer_ = TokenBucket{kPacerStartRate, 0.005 * kPacerStartRate, -0.02 * kPacerStartRate, kPacerStartTokens, now};
  video_.set_max_datagram_size(max_datagram);
  sync_inputs();
}

// Cap and floor scale with the rate: 1'000'000 bytes/s gives 5'000 and -20'000. The present
// balance stays, and the next refill cuts it to the new cap.
void FlowSender::set_pacer_rate(double bytes_per_s) {
  pacer_.rate = bytes_per_s;
  pacer_.cap = 0.005 * bytes_per_s;
  pacer_.floor = -0.02 * bytes_per_s;
}

void FlowSender::advance(Instant now) { latest_ = std::max(latest_, now); }

// Copies in one direction, from the flow and controller to the video side, then gives the
// controller its limits. Optional figures are reset first so that a value which no longer exists
// does not linger.
void FlowSender::sync_inputs() {
  auto& in = video_.inputs();
  in.now = latest_;
  in.rtt = rtt_;
  in.controller_rtt = rate_.rtt;
  in.min_rtt_10s.reset();
  if (!min_rtt_window_.empty()) in.min_rtt_10s = min_rtt_window_.front().second;
  in.priority_mode = priority_mode_;
  in.repair_enabled = repair_enabled_;
  in.rate = rate_.rate;
  in.path_cap = path_cap_;
  in.rate_limit = rate_limit_;
  in.pacer_bytes_per_s = pacer_.rate;
  in.path_budget_bytes_per_s.reset();
  if (budget_) in.path_budget_bytes_per_s = budget_->rate;
  in.last_feedback = rate_.last_feedback;
  in.loss_ratio = rate_.loss_ratio();
  in.random_loss = rate_.random_loss;
  in.last_loss = rate_.last_loss;
  in.app_limited = rate_.app_limited;
  in.encoder_target = target_.budget;
  sync_controller();
}

// The controller's copies of the flow's path figures.
void FlowSender::sync_controller() {
  rate_.path_cap = path_cap_;
  rate_.rate_limit = rate_limit_;
  rate_.policer_enabled = policer_enabled_;
}

// Flattens the video side's events into numbered kinds: 0 is a new target, 1 a key or recovery
// frame, 2 an acknowledged long-term reference. For kind 1, kNoReference as the value marks a key
// frame. poll_event relies on the same coding, so both must change together.
void FlowSender::collect_events() {
  for (auto& e : video_.take_events()) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, KeyFrameNeeded>) events_.push_back({1, ev.stream, kNoReference, 0});
          else if constexpr (std::is_same_v<T, RecoveryNeeded>) events_.push_back({1, ev.stream, ev.ltr_frame, 0});
          else if constexpr (std::is_same_v<T, LtrAcknowledged>) events_.push_back({2, ev.stream, ev.frame_number, 0});
          else events_.push_back({0, 0, ev.rate, ev.frame_rate});
        },
        e);
  }
}

std::optional<FlowEvent> FlowSender::poll_event() {
  if (events_.empty()) return std::nullopt;
  const EventEntry e = events_.front();
  events_.pop_front();
  switch (e.kind) {
    case 0: return TargetUpdate{e.value, e.value2};
    case 1:
      if (e.value == kNoReference) return KeyFrameNeeded{e.stream};
      return RecoveryNeeded{e.stream, e.value};
    default: return LtrAcknowledged{e.stream, e.value};
  }
}

// Rebuilds the shard count per frame and the earliest deadline from the whole queue, so its cost
// grows with the queue length.
void FlowSender::reindex_queue() {
  queued_frames_.clear();
  earliest_deadline_.reset();
  for (const auto& s : video_.queue().shards) {
    ++queued_frames_[RetainedKey{s.stream, s.epoch, s.frame_number}];
    if (!earliest_deadline_ || s.deadline < *earliest_deadline_) earliest_deadline_ = s.deadline;
  }
}

// The cheap counterpart for one departing shard. The entry goes when its count reaches zero, since
// frame_queued tests only for presence; the earliest deadline is not recomputed.
void FlowSender::unindex(const ShardRecord& r) {
  auto it = queued_frames_.find(RetainedKey{r.stream, r.epoch, r.frame_number});
  if (it != queued_frames_.end() && --it->second == 0) queued_frames_.erase(it);
}

bool FlowSender::frame_queued(std::uint8_t stream, std::uint32_t epoch, std::uint32_t frame) const {
  return queued_frames_.contains(RetainedKey{stream, epoch, frame});
}

void FlowSender::send_video_frame(EncodedFrame frame, Instant deadline) {
  sync_inputs();
  // Taken before the frame is moved from, as its fields must not be relied on afterwards.
  const RetainedKey key{frame.stream, frame.epoch, frame.frame_number};
  video_.send_video_frame(std::move(frame), deadline);
  collect_events();
  reindex_queue();
  // Only the new frame can have an earlier expiry than those already kept.
  if (auto it = video_.retained().find(key); it != video_.retained().end() && earliest_expiry_)
    earliest_expiry_ = std::min(*earliest_expiry_, it->second.expiry);
}

void FlowSender::send_audio_frame(const AudioFrame& frame, Instant now) {
  auto it = std::find_if(audio_counters_.begin(), audio_counters_.end(),
                         [&](const AudioStreamCounter& c) { return c.stream == frame.stream; });
  // The first frame of a stream creates its counters at zero.
  if (it == audio_counters_.end()) it = audio_counters_.insert(audio_counters_.end(), {0, frame.stream, 0});
  AudioRecord rec;
  // A missing or empty payload is sent as silence, even when the frame is not marked silent.
  const bool empty = frame.silent || !frame.payload || frame.payload->empty();
  rec.flags = empty ? datagram_flags::kAudioSilence : 0;
  rec.fields.stream = frame.stream;
  rec.fields.duration_ms = frame.frame_ms;
  rec.fields.counter = it->frames;
  rec.fields.sample_pos = it->samples;
  rec.fields.epoch = frame.epoch;
  rec.fields.capture_us = frame.stamp;
  if (!empty) rec.payload = *frame.payload;
  it->frames += 1;
  // Positions count 48 samples per millisecond, so a frame of 20 ms adds 960. Silent frames
  // advance them too, which keeps the timeline continuous.
  it->samples += std::uint32_t{frame.frame_ms} * 48;
  queue_audio_datagram(rec, now);
}

void FlowSender::send_audio_frame_with(const AudioRecord& record, Instant now) { queue_audio_datagram(record, now); }

void FlowSender::queue_audio_datagram(const AudioRecord& record, Instant now) {
  auto bytes = write_audio_datagram(record, max_datagram_);
  if (!bytes) return;
  audio_.push_back({std::move(*bytes), now, 0});
  // Silence does not count as recent audio.
  if ((record.flags & datagram_flags::kAudioSilence) == 0) last_audio_time_ = now;
}

void FlowSender::set_datagram_limit(std::size_t size) {
  // Remembered so that later link samples stay within it as well.
  viewer_limit_ = size;
  apply_datagram_size(size);
}

// Keeps one entry per stream and epoch with the lowest frame number, because handle_broken purges
// from that frame onwards.
void FlowSender::note_broken(const ShardRecord& r) {
  // Bit 3 of a shard's flag byte is never set by this sender, so every data
  // shard counts; the test stays because the viewer's side mirrors it.
  if (r.parity != 0 || (r.flags & 0x08) != 0) return;
  for (auto& b : broken_) {
    if (b.epoch == r.epoch && b.stream == r.stream) {
      b.frame_number = std::min(b.frame_number, r.frame_number);
      return;
    }
  }
  broken_.push_back({r.epoch, r.stream, r.frame_number});
}

void FlowSender::handle_broken() {
  auto& streams = video_.streams();
  for (const auto& b : broken_) {
    auto it = streams.find(b.stream);
    // A stream that is gone or has started a new epoch has nothing left to repair.
    if (it == streams.end() || it->second.epoch != b.epoch) continue;
    auto& s = it->second;
    // An earlier skip keeps its start time; only a new one clears the scan time.
    if (!s.skipping_since) {
      s.skipping_since = latest_;
      s.last_scan_request.reset();
    }
    if (s.key_frame == b.frame_number) s.key_lost = true;
    const std::size_t purged = video_.purge_from(b.stream, b.epoch, b.frame_number);
    video_.counters().skipped_frames += purged + 1;
  }
  if (!broken_.empty()) reindex_queue();
  broken_.clear();
  // The scan reads the inputs, so they are refreshed after the purges and before it runs.
  sync_inputs();
  video_.key_request_scan(latest_);
  collect_events();
}

// Zero or an unchanged size does nothing. Growing affects only later frames, since queued shards
// still fit; shrinking removes the ones that no longer fit and treats their frames as broken.
void FlowSender::apply_datagram_size(std::size_t size) {
  if (size == 0 || size == max_datagram_) return;
  const bool smaller = size < max_datagram_;
  max_datagram_ = size;
  video_.set_max_datagram_size(size);
  if (!smaller) return;
  auto& q = video_.queue();
  const auto keep_end = std::remove_if(q.shards.begin(), q.shards.end(), [&](const ShardRecord& r) {
    if (r.payload.length + kVideoHeaderSize <= size) return false;
    // The byte total includes the header of each shard and must be lowered here, as the erase
    // below only removes records.
    q.queued_bytes -= r.payload.length + kVideoHeaderSize;
    ++video_.counters().purged_shards;
    note_broken(r);
    return true;
  });
  q.shards.erase(keep_end, q.shards.end());
  // Shards have gone, so the index is rebuilt before the broken frames are purged.
  reindex_queue();
  handle_broken();
}

// At least 1, so a frame rate of zero is not stored.
void FlowSender::set_frame_rate(std::uint32_t fps) { frame_rate_ = std::max<std::uint32_t>(fps, 1); }

void FlowSender::set_priority_mode(bool on) {
  priority_mode_ = on;
  rate_.hold_on_loss = on;
}

void FlowSender::set_rate_limits(bool first_present, std::uint32_t first, bool second_present,
                                 std::uint32_t second) {
  // Floating-point division keeps the fraction: 1'234'567 bit/s becomes 1'234.567 kbit/s.
  set_caps(first_present, first / 1000.0, second_present, second / 1000.0);
}

// The new limit reaches the controller at once; the video side gets it with the next sync_inputs.
void FlowSender::set_caps(bool a_on, double a_kbps, bool b_on, double b_kbps) {
  caps_.set(a_on, a_kbps, b_on, b_kbps);
  apply_caps();
  sync_controller();
}

void FlowSender::apply_caps() {
  // Whole bits per second: a limit given in bit/s comes back exactly.
  const auto bps = [](const RateCap& c) { return c.on ? std::optional(std::round(c.kbps * 1000)) : std::nullopt; };
  first_limit_ = bps(caps_.a);
  second_limit_ = bps(caps_.b);
  rate_limit_ = bps(caps_.effective);
}

void FlowSender::record_frame(FrameSample sample, Instant at, Instant deadline) {
  frames_.record(sample);
  rate_.history.push(sample, at, deadline);
}

void FlowSender::account_sent(std::uint64_t bytes, Instant now) {
  counters_.account_sent_bytes += bytes;
  byte_window_push(video_.offered_window(), now, bytes);
  byte_window_push(win_large_, now, bytes);
  byte_window_push(win_external_, now, bytes);
}

// The tightest of the limits that are present: an estimate of 8 Mbit/s with a path cap of 6 and a
// rate limit of 5 gives 5.
double FlowSender::capped_rate() const {
  double r = rate_.rate;
  if (path_cap_) r = std::min(r, *path_cap_);
  if (rate_limit_) r = std::min(r, *rate_limit_);
  return r;
}

std::optional<RateSnapshot> FlowSender::snapshot() const {
  SnapshotInputs in;
  in.now = latest_;
  in.ceiling = cwnd_rate_;
  // Projects the balance to the present without refilling the bucket, since this method is const;
  // the cap applies as it would in a refill.
  if (budget_) in.tokens = std::min(budget_->tokens + budget_->rate * secs(latest_ > budget_->last ? latest_ - budget_->last : Duration::zero()), budget_->cap);
  in.limit_a = first_limit_;
  in.limit_b = second_limit_;
  in.backlog = video_.queue_drain_time(video_.queue().queued_bytes);
  in.rtt = rtt_;
  in.audio_dropped = counters_.late_audio;
  in.expired = video_.counters().purged_shards;
  in.retx = counters_.retransmitted_shards;
  in.refused = counters_.refused_nack_shards;
  in.probes = counters_.padding_sent;
  in.flow_sent = counters_.flow_bytes;
  in.max_datagram = max_datagram_;
  // Slot 0 is other traffic, 1 to 6 are the send classes, and the last two hold the account bytes
  // and the overall total.
  in.class_bytes[0] = counters_.other_traffic_bytes;
  for (std::size_t c = 1; c < 7; ++c) in.class_bytes[c] = counters_.class_bytes[c];
  in.class_bytes[7] = counters_.account_sent_bytes;
  in.class_bytes[8] = counters_.total_sent;
  in.repair_bytes_1s = one_second_sum(win_class5_, latest_);
  in.video_bytes_1s = one_second_sum(win_class4_, latest_);
  in.sender_counters = {counters_.tail_repairs, counters_.class_bytes[static_cast<std::size_t>(SendClass::Probe)]};
  in.frame_counters = {video_.counters().skipped_frames, video_.counters().key_requests};
  // Stays 0 until a target has been published.
  in.target_frame_rate = target_.published_at ? target_.published_fps : 0;
  in.fps_limited = target_.fps_limited;
  in.frame_rate_reason = static_cast<std::uint8_t>(target_.reason);
  return rate_.snapshot(in);
}

std::optional<RateSummary> FlowSender::rate_summary() const {
  const auto s = snapshot();
  // Converting a negative floating-point value to an unsigned type is undefined, so it is raised
  // to zero first.
  return RateSummary{static_cast<float>(s->loss), static_cast<std::uint32_t>(std::max(s->target, 0.0))};
}

std::optional<Duration> FlowSender::snapshot_delay() const { return snapshot()->qdelay; }

std::optional<PathPressure> FlowSender::path_pressure() const {
  // Without a delay measurement there is no pressure to report, as opposed to a pressure of zero.
  if (!rate_.feedback_delay_at) return std::nullopt;
  return PathPressure{*rate_.feedback_delay_at, rate_.feedback_delay, rate_.last_overuse, rate_.last_loss_cut};
}

std::optional<OutDatagram> FlowSender::queue_datagram(OutDatagram datagram, Instant deadline) {
  // Must be read before the datagram is moved into the queue.
  const std::uint32_t size_class = datagram_size_class(datagram.size());
  other_.push_back({std::move(datagram), deadline, size_class});
  // The datagram is queued in each case and none is handed back to the caller.
  return std::nullopt;
}

// ---- Path statistics and the wake-up ---------------------------------------

void FlowSender::on_path_change(Instant now) {
  sync_inputs();
  video_.repair_after_path_change(now);
  collect_events();
}

// Takes one sample of the link. A new route resets the controller and the feedback state first;
// then come round-trip time, capacity, other traffic and window limit, and the final sync_inputs
// passes all of it on.
void FlowSender::on_path_stats(RouteKind route, const PathStats& stats, std::size_t link_datagram_size,
                               Instant now) {
  std::size_t size = link_datagram_size;
  if (viewer_limit_) size = std::min(size, *viewer_limit_);
  if (route_ != route) {
    route_ = route;
    advance(now);
    apply_datagram_size(size);
    // The controller tolerates a longer queue on RelayWs than on the other routes.
    rate_.queue_threshold = route == RouteKind::RelayWs ? milliseconds(100) : milliseconds(40);
    policer_enabled_ = route == RouteKind::RelayUdp || route == RouteKind::RelayWs;
    repair_enabled_ = route != RouteKind::RelayWs;
    const bool direct = route == RouteKind::DirectLan || route == RouteKind::DirectInternet;
    // Uses the raw sample, before the floor is applied below. Such a path starts at 10 Mbit/s, or
    // 20 in priority mode, instead of kStartRate.
    low_rtt_ = direct && stats.rtt < milliseconds(5);
    if (low_rtt_) rate_.reset(true, now, priority_mode_ ? 20'000'000 : 10'000'000);
    else rate_.reset(false, now, kStartRate);
    // Feedback about packets from the old route must not feed the freshly reset controller, and
    // its reference time restarts too.
    history_.clear();
    feedback_ref_us_.reset();
    min_rtt_window_.clear();
    // Makes a ping due at once, which next_wakeup picks up.
    ping_.next = now;
    ping_.quick = 8;
  } else {
    apply_datagram_size(size);
  }

  rtt_ = std::max<Duration>(stats.rtt, microseconds(100));
  rate_.rtt = std::max<Duration>(rtt_, milliseconds(1));

  const double m = static_cast<double>(std::max<std::size_t>(max_datagram_, 1));
  if (stats.capacity) {
    const double c = static_cast<double>(*stats.capacity);
    // Takes 5 % off and then the overhead per datagram: 10 Mbit/s with datagrams of 1'200 bytes
    // leaves about 9.05 Mbit/s.
    const double cap = c * 0.95 * m / (m + 59);
    // The rate is pulled down only when the cap changes. The clamp comes last, so min_rate wins
    // over a lower cap.
    if (path_cap_ != cap) rate_.rate = std::clamp(std::min(rate_.rate, cap), rate_.min_rate, rate_.max_rate);
    path_cap_ = cap;
    if (capacity_ != stats.capacity) {
      // At 10 Mbit/s this is 156'250 bytes, filled at 1'187'500 bytes/s; the minimum is 32'768.
      // The bucket is rebuilt only when the capacity changes, so otherwise its debt carries over
      // to the next sample.
      const double b = std::max(c / 8 * 0.25, 65'536.0) * 0.5;
      budget_ = TokenBucket{std::max(0.95 * c / 8, 1.0), b, -b, b, now};
    }
  } else {
    path_cap_.reset();
    budget_.reset();
  }
  capacity_ = stats.capacity;

  const std::uint64_t f = counters_.total_sent;
  const std::uint64_t p = stats.link_queue;
  // The link's queue is scaled up by 26 bytes per datagram: 12'000 bytes at a size of 1'200 count
  // as 12'260. Subtracting that from the flow's total estimates what has left.
  const std::uint64_t queued = p + p * 26 / static_cast<std::uint64_t>(m);
  const std::uint64_t departed = f > queued ? f - queued : 0;
  // The bulk streams' bytes are taken off the link's other traffic; what
  // one sample cannot take (the departed estimate ran ahead) waits for the
  // next, up to a bound.
  if (stats.yielding_bytes > prev_yielding_) {
    yielding_unseen_ = std::min(yielding_unseen_ + (stats.yielding_bytes - prev_yielding_), kYieldingUnseenMax);
  }
  prev_yielding_ = stats.yielding_bytes;
  // The first sample only sets the baseline.
  if (prev_sample_) {
    const std::int64_t link_sent =
        stats.sent_bytes > prev_sample_->first ? static_cast<std::int64_t>(stats.sent_bytes - prev_sample_->first) : 0;
    // What the link sent beyond the flow's own departed bytes is other traffic: 50'000 sent with
    // 30'000 departed leaves 20'000. If 5'000 of that is bulk, 15'000 is charged. The values are
    // signed because the departed estimate can fall when the link's queue grows.
    std::int64_t sent = link_sent - (static_cast<std::int64_t>(departed) - static_cast<std::int64_t>(prev_sample_->second));
    if (sent >= 1) {
      const auto bulk = std::min(yielding_unseen_, static_cast<std::uint64_t>(sent));
      yielding_unseen_ -= bulk;
      sent -= static_cast<std::int64_t>(bulk);
    }
    if (sent >= 1) {
      counters_.other_traffic_bytes += static_cast<std::uint64_t>(sent);
      // Other traffic uses up the same tokens, so the flow makes room for it.
      pacer_.charge(now, static_cast<double>(sent));
      byte_window_push(win_other_, now, static_cast<std::uint64_t>(sent));
      if (budget_) {
        // Adds 27 bytes for each started 1'200: 3'000 bytes make 3 units and cost 3'081.
        const double units = std::ceil(static_cast<double>(sent) / 1200);
        budget_->charge(now, static_cast<double>(sent) + units * 27);
      }
    }
  }
  prev_sample_ = {stats.sent_bytes, departed};

  if (stats.cwnd > 0) {
    // The floor of 1 ms avoids a division by zero. A window of 125'000 bytes over 50 ms gives 20
    // Mbit/s. When cwnd is zero, the previous limit stays.
    const double rtt_s = stats.rtt <= milliseconds(1) ? 0.001 : secs(stats.rtt);
    cwnd_rate_ = std::trunc(std::min(static_cast<double>(stats.cwnd) * 8 / rtt_s, 4'294'967'295.0));
    caps_.set_other(*cwnd_rate_ / 1000);
    apply_caps();
  }

  log_line(stats, now);
  sync_inputs();
}

namespace {

std::string mbit(double bps) { return fmt::format("{:.1f}", bps / 1'000'000); }
// Writes an absent limit as None, so it cannot be mistaken for 0.0.
std::string mbit(const std::optional<double>& bps) { return bps ? "Some(" + mbit(*bps) + ")" : "None"; }
std::string ms(Duration d) { return fmt::format("{}ms", std::chrono::duration<double, std::milli>(d).count()); }

}  // namespace

// The arguments are matched to the placeholders by position, so a new field must be added at the
// same place in both lists.
std::string flow_log_message(const RateSnapshot& s, const PathStats& p) {
  return fmt::format(
      "flow target={} estimate={} ceiling={} cap={} loss={:.3f} expired={} retx={} refused={} qdelay={} "
      "backlog={} stall={} rtt={} cwnd={} link_queue={} lost_packets={} fps_limited={} benign_loss={}",
      mbit(s.target), mbit(s.rate), mbit(s.ceiling), mbit(s.path_cap), s.loss, s.expired, s.retx, s.refused,
      ms(s.qdelay), ms(s.backlog), s.stall, ms(p.rtt), p.cwnd, p.link_queue, p.lost_packets, s.fps_limited,
      s.benign_loss);
}

void FlowSender::log_line(const PathStats& stats, Instant now) {
  // Checked first so that no snapshot is built when debug logging is off; after that, at most one
  // line a second is written.
  if (!kova_rt::log::enabled(kFlowLog.target(), kova_rt::log::Level::Debug)) return;
  if (last_log_ && now - *last_log_ < seconds(1)) return;
  last_log_ = now;
  kFlowLog.debug(flow_log_message(*snapshot(), stats));
}

// Finds the earliest time at which something is due, without changing state.
std::optional<Instant> FlowSender::next_wakeup() const {
  const Instant now = latest_;
  if (!audio_.empty() || !other_.empty()) return now;
  Instant w = ping_.next.value_or(now);
  if (!video_.queue().shards.empty() || pacing_active_) {
    Instant ready = pacer_.ready_at(now);
    // Video needs both buckets, so the later time counts. The minimum of 100 us below keeps the
    // caller from waking in a tight loop.
    if (budget_) ready = std::max(ready, budget_->ready_at(now));
    ready = std::max(ready, now + microseconds(100));
    w = std::min(w, ready);
  }
  // For a second after the last entry in this window, wake at least every 20 ms.
  if (!win_large_.entries.empty() && now - win_large_.entries.back().first <= seconds(1))
    w = std::min(w, now + milliseconds(20));
  std::optional<Instant> tail;
  for (const auto& [id, s] : video_.streams()) {
    // Without an acknowledgement or a stored tail, a stream has no tail deadline to wait for.
    if (!s.highest_acked || !s.tail) continue;
    if (auto t = tail_deadline(rtt_, s); t && (!tail || *t < *tail)) tail = t;
  }
  // An overdue tail means now, not a time in the past.
  if (tail) w = std::min(w, std::max(*tail, now));
  return w;
}

}  // namespace kova_flow
