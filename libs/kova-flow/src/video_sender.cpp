/*
 * Cuts encoded video frames into data and parity shards, queues them with a deadline, and decides
 * when to drop frames and ask for a key frame. send_video_frame is the main path: it updates the
 * windows, skips the frame or advances the stream's state, builds the shards, keeps the frame's
 * shape in retained_ and appends to queue_. Once a stream skips, a key or recovery frame or a new
 * epoch ends it, and key_request_scan pushes requests to events_ meanwhile. Time, RTT and rates
 * come from inputs_, which must be current before a call.
 */
#include "kova_flow/video_sender.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "kova_flow/datagram.hpp"
#include "flow_math.hpp"

namespace kova_flow {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Counted on top of the payload wherever queued_bytes goes up or down. Both directions must use
// the same sum, or queued_bytes drifts away from the shards in the queue.
constexpr std::uint64_t kShardOverhead = kVideoHeaderSize;
using detail::kMaxDatagram;
using detail::kMinDatagram;
constexpr std::size_t kMaxLtrFrames = 32;

Duration seconds_f(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

using detail::ceil_div;

// Datagram flag byte from frame flags: the bit order differs.
std::uint8_t shard_flags(FrameFlags f) {
  std::uint8_t out = 0;
  if (f.has(FrameFlags::KEY)) out |= datagram_flags::kVideoKey;
  if (f.has(FrameFlags::RECOVERY)) out |= datagram_flags::kVideoRecovery;
  if (f.has(FrameFlags::LTR)) out |= datagram_flags::kVideoLtr;
  return out;
}

// Compares frame numbers across the 32-bit wrap: newer(0, 0xFFFFFFFF) is true because the
// difference is 1. Equal numbers are not newer.
bool newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

std::vector<std::uint8_t> shard_datagram(const ShardRecord& r) {
  VideoFields f;
  f.stream = r.stream;
  f.shard_index = r.shard_index;
  f.epoch = r.epoch;
  f.frame_number = r.frame_number;
  f.block_index = r.block_index;
  f.block_count = r.block_count;
  f.data_shards = r.data_shards;
  f.parity_shards = r.parity_shards;
  f.reference = r.reference;
  f.frame_length = r.frame_length;
  f.stamp = r.stamp;
  f.shard_length = r.shard_length;
  return build_video(r.flags, r.parity != 0, f, r.payload.bytes());
}

// Keeps sum equal to the bytes of the entries left. An entry exactly one second old still counts;
// only older ones go.
void byte_window_push(ByteWindow& w, Instant now, std::uint64_t bytes) {
  w.entries.emplace_back(now, bytes);
  w.sum += bytes;
  while (!w.entries.empty() && now - w.entries.front().first > seconds(1)) {
    w.sum -= w.entries.front().second;
    w.entries.pop_front();
  }
}

// The sending rate in bits per second, from the tightest of several limits. The encoder-side rate
// and its caps get 25% headroom, while the pacer and the path budget are hard limits. For example,
// a capped rate of 8 Mbit/s allows 10 Mbit/s if the pacer and path do.
double VideoSender::pacing_rate_bps() const {
  const auto& in = inputs_;
  double capped = in.rate;
  if (in.path_cap) capped = std::min(capped, *in.path_cap);
  if (in.rate_limit) capped = std::min(capped, *in.rate_limit);
  double r = std::min(1.25 * capped, in.pacer_bytes_per_s * 8);
  if (in.path_budget_bytes_per_s) {
    const double m = static_cast<double>(std::max<std::size_t>(max_datagram_, 1));
    // Scales the path budget down to what the datagrams themselves may use when each costs 59
    // bytes more on the path. At m = 1,200 that leaves 1,200 / 1,259, about 95%.
    r = std::min(r, *in.path_budget_bytes_per_s * 8 * m / (m + 59));
  }
  // The floor of 1 bit/s keeps the divisions by this rate finite when an input is 0.
  return std::max(r, 1.0);
}

Duration VideoSender::queue_drain_time(std::uint64_t bytes) const {
  return seconds_f(static_cast<double>(bytes) * 8 / pacing_rate_bps());
}

// Like queue_drain_time for the whole queue, but bounded only by the pacer and the path budget.
// The controller rate, its caps and the 1.25 factor play no part.
Duration VideoSender::budget_drain_time() const {
  const auto& in = inputs_;
  double r = in.pacer_bytes_per_s * 8;
  if (in.path_budget_bytes_per_s) {
    const double m = static_cast<double>(std::max<std::size_t>(max_datagram_, 1));
    r = std::min(r, *in.path_budget_bytes_per_s * 8 * m / (m + 59));
  }
  return seconds_f(static_cast<double>(queue_.queued_bytes) * 8 / std::max(r, 1.0));
}

// Bytes still queued of the stream's latest key or recovery frame, headers included. Returns 0
// when the stream is unknown or has had no such frame, so callers can use it as a test for "still
// being sent".
std::uint64_t VideoSender::frame_bytes_queued(std::uint8_t stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second.key_frame) return 0;
  std::uint64_t sum = 0;
  for (const auto& s : queue_.shards)
    if (s.stream == stream && s.epoch == it->second.epoch && s.frame_number == *it->second.key_frame)
      sum += s.payload.length + kShardOverhead;
  return sum;
}

Instant VideoSender::frame_deadline(Instant given) const {
  // In priority mode the caller's deadline stands. Otherwise it is only a lower bound, and the RTT
  // can push it later.
  if (inputs_.priority_mode) return given;
  Duration m = inputs_.rtt;
  if (inputs_.min_rtt_10s) m = std::max(m, *inputs_.min_rtt_10s);
  const Duration three = 3 * m;
  Duration x;
  // The allowance is three RTTs plus 120 ms, held between 150 and 500 ms; the branches meet at
  // both ends, as 30 + 120 = 150 and 380 + 120 = 500. An RTT of 50 ms gives 270 ms.
  if (three < milliseconds(30)) x = milliseconds(150);
  else if (three <= milliseconds(380)) x = three + milliseconds(120);
  else x = milliseconds(500);
  return std::max(given, inputs_.now + x);
}

void VideoSender::push_frame_budget(const EncodedFrame& f) {
  const Instant now = inputs_.now;
  auto& w = frame_budget_;
  // Key and recovery frames stay out of the window, since their size says nothing about how well
  // ordinary frames keep to the target. Old entries are still dropped below when such a frame
  // comes in.
  if (inputs_.encoder_target && !f.flags.has(FrameFlags::KEY) && !f.flags.has(FrameFlags::RECOVERY)) {
    double budget;
    if (override_frames_ > 0) {
      budget = override_bytes_;
      --override_frames_;
    } else {
      // Bits per second to bytes per frame: 8 Mbit/s at 50 frames per second gives 20,000 bytes. A
      // frame rate below 1 counts as 1, which also avoids dividing by 0.
      budget = inputs_.encoder_target->rate * 0.125 / std::max(inputs_.encoder_target->frame_rate, 1.0);
    }
    const std::uint64_t n = f.payload.size();
    w.entries.push_back({now, n, budget});
    w.frame_sum += n;
    w.budget_sum += budget;
  }
  while (!w.entries.empty() && now - w.entries.front().at > seconds(1)) {
    w.frame_sum -= w.entries.front().frame_bytes;
    w.budget_sum -= w.entries.front().budget_bytes;
    w.entries.pop_front();
  }
  // Subtracting reals leaves dust; an empty window budgets nothing.
  if (w.entries.empty()) w.budget_sum = 0;
}

void VideoSender::purge_older(const EncodedFrame& f) {
  auto& q = queue_.shards;
  // std::remove_if calls the predicate exactly once per shard, so the byte count and the purge
  // counter can be updated inside it. Shards from another epoch of the stream go whatever their
  // frame number.
  const auto keep_end = std::remove_if(q.begin(), q.end(), [&](const ShardRecord& s) {
    if (s.stream != f.stream || (s.epoch == f.epoch && s.frame_number >= f.frame_number)) return false;
    queue_.queued_bytes -= s.payload.length + kShardOverhead;
    ++counters_.purged_shards;
    return true;
  });
  q.erase(keep_end, q.end());
}

bool VideoSender::skip(const EncodedFrame& f, StreamSendState& s, Instant deadline) const {
  if (s.skipping_since) return true;
  // The frame refers to one newer than the last frame sent, so its reference was never queued and
  // it could not be decoded.
  if (f.reference && s.last_sent && newer(*f.reference, *s.last_sent)) return true;
  const Duration drain = queue_drain_time(queue_.queued_bytes);
  // While the latest key or recovery frame is still in the queue, a long backlog is expected.
  // Frames are then dropped only when draining takes over a second, not when they miss their own
  // deadline.
  if (frame_bytes_queued(f.stream) > 0) return drain > seconds(1);
  return inputs_.now + drain > deadline;
}

// Estimates the loss to protect against; send_video_frame turns it into a parity share. The steps
// build on each other, so their order matters: a random loss of 0.04 gives 0.07, and priority mode
// at an RTT of 30 ms or more raises that to 1.5 * 0.07 + 0.02 = 0.125.
double VideoSender::repair_level() const {
  const auto& in = inputs_;
  double r0 = in.loss_ratio.value_or(0.0);
  if (in.random_loss >= 0.01) r0 = std::max(r0, std::min(1.5 * in.random_loss + 0.01, 0.25));
  // An app-limited sender may measure little loss because it sends little, so a loss in the last
  // five seconds keeps the level at 1% or more.
  if (in.app_limited && in.last_loss && in.now - *in.last_loss <= seconds(5)) r0 = std::max(r0, 0.01);
  if (in.priority_mode && in.rtt >= milliseconds(30)) r0 = std::min(1.5 * r0 + 0.02, 0.25);
  return r0;
}

void VideoSender::send_video_frame(EncodedFrame frame, Instant given_deadline) {
  const Instant now = inputs_.now;
  const Instant deadline = frame_deadline(given_deadline);
  const std::uint64_t n = frame.payload.size();
  // Both windows are updated before the skip decision, so frames that get skipped count as offered
  // too.
  byte_window_push(offered_window_, now, n);
  push_frame_budget(frame);

  auto& s = streams_[frame.stream];
  // Frame numbers, LTR frames and skipping belong to one epoch, so a new epoch starts from an
  // empty state.
  if (s.epoch != frame.epoch) {
    s = StreamSendState{};
    s.epoch = frame.epoch;
  }
  const bool key = frame.flags.has(FrameFlags::KEY);
  const bool key_or_recovery = key || frame.flags.has(FrameFlags::RECOVERY);
  // Key and recovery frames never go through skip. They end skipping, settle a pending request and
  // push out the older shards of their stream, which frees the queue for them.
  if (key_or_recovery) {
    s.last_sent = frame.frame_number;
    s.key_frame = frame.frame_number;
    s.key_is_key = key;
    s.key_sent_at = now;
    s.skipping_since.reset();
    s.key_done_at.reset();
    s.request_pending = false;
    s.key_acked = false;
    s.key_lost = false;
    purge_older(frame);
    // Frames from before a key frame can no longer serve as references. With acked_ltr empty,
    // later requests ask for a key frame instead of a recovery frame.
    if (key) {
      s.ltr_frames.clear();
      s.acked_ltr.reset();
    }
  } else {
    if (skip(frame, s, deadline)) {
      ++counters_.skipped_frames;
      // Only the first skipped frame sets the start time, so key_request_scan can measure its wait
      // from there. The scan runs on each skipped frame and covers the other streams as well.
      if (!s.skipping_since) {
        s.skipping_since = now;
        s.last_scan_request.reset();
      }
      key_request_scan(now);
      return;
    }
    s.last_sent = frame.frame_number;
  }
  if (frame.flags.has(FrameFlags::LTR)) {
    s.ltr_frames.push_back(frame.frame_number);
    if (s.ltr_frames.size() > kMaxLtrFrames) s.ltr_frames.pop_front();
  }
  const double r0 = repair_level();

  // Shard length and blocks.
  const std::size_t d = max_datagram_ & ~std::size_t{1};
  if (d < kMinDatagram || d > kMaxDatagram || n < 1 || n > kMaxVideoFrameLength) return;
  const std::uint64_t cap = std::max<std::uint64_t>(d - kShardOverhead, 2);
  // Spreads the frame evenly instead of leaving a tiny last shard. With n = 100,000 and cap =
  // 1,160 it takes 87 shards, so L becomes 1,150; at 32 data shards per block that makes 3 blocks.
  const std::uint64_t full_shards = ceil_div(n, cap);
  std::uint64_t L = ceil_div(n, full_shards);
  // L has to be even: the parser rejects odd shard lengths.
  L += L % 2;
  L = std::clamp<std::uint64_t>(L, 2, cap);
  const std::uint64_t block_count = ceil_div(n, kDataShardsPerBlock * L);
  if (block_count > kMaxVideoBlocks) return;
  const std::uint64_t total_shards = ceil_div(n, L);

  const bool on_time = now + budget_drain_time() + 2 * inputs_.rtt + milliseconds(20) <= deadline;
  // Credit mode is for ordinary frames at very low loss that still have two RTTs and 20 ms to
  // spare after the queue drains. Parity is then paid from a byte budget that carries over between
  // blocks and frames, not rounded up for each block.
  const bool credit_mode = !key_or_recovery && inputs_.repair_enabled && on_time && r0 < 0.005;
  const double r = std::clamp(2 * r0 + 0.05, 0.05, 0.5);

  FrameShape shape;
  shape.epoch = frame.epoch;
  shape.frame_number = frame.frame_number;
  shape.reference = (key || !frame.reference) ? kNoReference : *frame.reference;
  shape.frame_length = static_cast<std::uint32_t>(n);
  shape.stamp = frame.stamp;
  shape.block_count = static_cast<std::uint16_t>(block_count);
  shape.shard_length = static_cast<std::uint16_t>(L);
  shape.flags = shard_flags(frame.flags);
  shape.stream = frame.stream;
  shape.payload = frame.payload;

  ShardRecord proto;
  proto.epoch = shape.epoch;
  proto.frame_number = shape.frame_number;
  proto.reference = shape.reference;
  proto.frame_length = shape.frame_length;
  proto.stamp = shape.stamp;
  proto.block_count = shape.block_count;
  proto.shard_length = shape.shard_length;
  proto.stream = shape.stream;

  std::vector<ShardRecord> records;
  records.reserve(total_shards + block_count * kMaxParityShards);
  const std::uint8_t* bytes = frame.payload.data();
  for (std::uint64_t b = 0; b < block_count; ++b) {
    const std::uint64_t start = kDataShardsPerBlock * L * b;
    const std::uint64_t remaining = n > start ? n - start : 0;
    const std::uint64_t k = std::min<std::uint64_t>(ceil_div(remaining, L), kDataShardsPerBlock);
    // Counts the data shards from this block to the end of the frame. Fewer than three get a
    // single parity shard, and only at a loss level of 1% or more, as even one is a large overhead
    // there.
    const std::uint64_t shards_left = total_shards - kDataShardsPerBlock * b;
    std::uint64_t m;
    if (!inputs_.repair_enabled || k == 0) m = 0;
    else if (shards_left < 3) m = r0 >= 0.01 ? 1 : 0;
    else m = std::min<std::uint64_t>({static_cast<std::uint64_t>(std::ceil(r * static_cast<double>(k))), k, kMaxParityShards});
    if (credit_mode) {
      const double block_bytes = static_cast<double>(std::min(k * L, remaining));
      // With r = 0.05 and L = 1,150 a full block of 36,800 bytes earns 1,840 bytes: one parity
      // shard, and 690 bytes carry over. The next such block has 2,530 and affords two, if
      // kCreditCap allows it. Small frames may go without parity until enough has built up.
      const double c = std::min(r * block_bytes + credit_, kCreditCap);
      m = std::min<std::uint64_t>({k, std::max<std::uint64_t>(m, 1),
                                   static_cast<std::uint64_t>(std::floor(c / static_cast<double>(L)))});
      credit_ = c - static_cast<double>(m * L);
    }

    std::shared_ptr<std::vector<std::uint8_t>> parity_buf;
    if (m > 0) {
      parity_buf = std::make_shared<std::vector<std::uint8_t>>(m * L);
      std::uint8_t* data_ptrs[kDataShardsPerBlock];
      std::uint8_t* parity_ptrs[kMaxParityShards];
      for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint64_t off = start + i * L;
        const std::uint64_t len = std::min(L, n - off);
        if (len < L) {
          // Only the frame's last shard is short; encode it zero-padded.
          pad_.assign(L, 0);
          std::copy(bytes + off, bytes + off + len, pad_.begin());
          // The pointer leads into pad_, so pad_ must not change until encode has returned.
          data_ptrs[i] = pad_.data();
        } else {
          data_ptrs[i] = const_cast<std::uint8_t*>(bytes + off);
        }
      }
      for (std::uint64_t j = 0; j < m; ++j) parity_ptrs[j] = parity_buf->data() + j * L;
      // If encoding fails, the block goes out without parity. m is set to 0 here, before it
      // reaches parity_counts and the shard headers, so both agree with what is queued.
      if (!encoder_.encode(static_cast<unsigned>(k), static_cast<unsigned>(m), L,
                           std::span<const std::uint8_t* const>(data_ptrs, k),
                           std::span<std::uint8_t* const>(parity_ptrs, m))) {
        m = 0;
        parity_buf.reset();
      }
    }
    shape.parity_counts.push_back(static_cast<std::uint8_t>(m));

    ShardRecord rec = proto;
    rec.block_index = static_cast<std::uint16_t>(b);
    rec.data_shards = static_cast<std::uint16_t>(k);
    rec.parity_shards = static_cast<std::uint16_t>(m);
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t off = start + i * L;
      rec.payload = {frame.payload, static_cast<std::uint32_t>(off),
                     static_cast<std::uint16_t>(std::min(L, n - off))};
      rec.shard_index = static_cast<std::uint16_t>(i);
      rec.flags = shape.flags;
      // Only the very last data shard of the frame carries this flag, never a parity shard.
      if (b + 1 == block_count && i + 1 == k) rec.flags |= datagram_flags::kVideoLastShard;
      rec.parity = 0;
      records.push_back(rec);
    }
    for (std::uint64_t j = 0; j < m; ++j) {
      rec.payload = {parity_buf, static_cast<std::uint32_t>(j * L), static_cast<std::uint16_t>(L)};
      // Parity indexes continue after the data shards, from k to k + m - 1, which is the range the
      // parser accepts.
      rec.shard_index = static_cast<std::uint16_t>(k + j);
      rec.flags = shape.flags;
      rec.parity = 1;
      records.push_back(rec);
    }
  }

  std::uint64_t total = queue_.queued_bytes;
  for (const auto& rec : records) total += rec.payload.length + kShardOverhead;
  // Adds the time to send everything queued plus this frame, so shards do not expire just from
  // waiting their turn. For example, 125,000 bytes at 10 Mbit/s add 100 ms.
  const Instant shard_deadline =
      total == 0 ? deadline : deadline + seconds_f(static_cast<double>(total) * 8 / pacing_rate_bps());

  counters_.offered_bytes += n;
  // Copies shape, so this must come before shape is moved into retained_.
  s.tail = TailFrame{shape, std::nullopt, 0};
  const RetainedKey rkey{frame.stream, frame.epoch, frame.frame_number};
  // The same frame may be sent again. Dropping the old entry first keeps its length from being
  // counted twice; its heap entry stays behind and expire_retained passes over it.
  if (auto old = retained_.find(rkey); old != retained_.end()) {
    retained_bytes_ -= old->second.frame.frame_length;
    retained_.erase(old);
  }
  retained_.emplace(rkey, RetainedFrame{std::move(shape), shard_deadline + seconds(1), {}});
  retained_expiry_.emplace_back(shard_deadline + seconds(1), rkey);
  // std::greater turns this into a min-heap with the earliest expiry in front. expire_retained
  // must pop with the same comparison.
  std::push_heap(retained_expiry_.begin(), retained_expiry_.end(), std::greater<>());
  retained_bytes_ += n;
  while (retained_bytes_ > kRetainedBytesCap && !retained_.empty()) {
    retained_bytes_ -= retained_.begin()->second.frame.frame_length;
    retained_.erase(retained_.begin());
  }
  for (auto& rec : records) {
    rec.deadline = shard_deadline;
    // Reads the payload length before the record is moved away.
    queue_.queued_bytes += rec.payload.length + kShardOverhead;
    queue_.shards.push_back(std::move(rec));
  }
}

void VideoSender::key_request_scan(Instant now) {
  const auto& in = inputs_;
  // Feedback is stale after three controller RTTs, but not before 250 ms. Without any feedback
  // yet, it is not stale.
  const bool stale = in.last_feedback &&
                     now - *in.last_feedback > std::max<Duration>(3 * in.controller_rtt, milliseconds(250));
  // A new key frame would only wait behind the backlog, so no request is made until the queue
  // drains within 30 ms.
  if (queue_drain_time(queue_.queued_bytes) > milliseconds(30)) return;
  for (auto& [stream, s] : streams_) {
    if (!s.skipping_since) continue;
    std::optional<Instant> ref;
    Duration wait{};
    if (stale) {
      // With stale feedback, requests are at least two seconds apart, counted from the latest one
      // or else from the start of skipping. Otherwise the first request may go at once, and the
      // wait grows from 300 ms to two seconds with attempts.
      ref = s.last_scan_request ? s.last_scan_request : s.last_request ? s.last_request : s.skipping_since;
      wait = seconds(2);
    } else {
      if (s.last_scan_request) ref = s.last_scan_request;
      else if (s.attempts >= 2) ref = s.last_request;
      wait = s.attempts <= 1 ? Duration(milliseconds(300)) : s.attempts == 2 ? Duration(seconds(1)) : Duration(seconds(2));
    }
    if (ref && now - *ref < wait) continue;
    // Asks again only when the last key or recovery frame is settled or overdue: acked, lost, done
    // for two RTTs plus 400 ms, or begun a second ago. Until then it may still arrive.
    const bool request = !s.key_frame || s.key_acked || s.key_lost ||
                         (s.key_done_at && now - *s.key_done_at >= 2 * in.rtt + milliseconds(400)) ||
                         now - s.key_sent_at >= seconds(1);
    if (!request) continue;
    s.last_scan_request = now;
    s.last_request = now;
    s.request_pending = true;
    if (s.acked_ltr) events_.push_back(RecoveryNeeded{stream, *s.acked_ltr});
    else events_.push_back(KeyFrameNeeded{stream});
    ++counters_.key_requests;
  }
}

void VideoSender::request_key_frame(std::uint8_t stream, bool full_key, Instant now) {
  auto& s = streams_[stream];
  // A key or recovery frame still in the queue answers the request already, unless a full key is
  // wanted and the queued one is only a recovery frame.
  if (s.key_frame && frame_bytes_queued(stream) > 0 && !(full_key && !s.key_is_key)) return;
  // While the stream is skipping, key_request_scan makes these requests with its own timing.
  if (!full_key && s.skipping_since) return;
  if (s.last_request) {
    const Duration backoff = s.attempts <= 1 ? Duration(milliseconds(500))
                             : s.attempts == 2 ? Duration(seconds(1))
                                               : Duration(seconds(2));
    if (now - *s.last_request < backoff) return;
  }
  // Stays set until send_video_frame sees the next key or recovery frame of the stream.
  s.request_pending = true;
  s.last_request = now;
  if (full_key || !s.acked_ltr) events_.push_back(KeyFrameNeeded{stream});
  else events_.push_back(RecoveryNeeded{stream, *s.acked_ltr});
  ++counters_.key_requests;
}

void VideoSender::repair_after_path_change(Instant now) {
  for (auto& [stream, s] : streams_) {
    if (!s.last_sent || s.request_pending) continue;
    // The newest frame sent has been acked, so nothing is in doubt and the stream needs no repair.
    // The other streams get a request at once, without the backoff of request_key_frame.
    if (s.highest_acked && !newer(*s.last_sent, *s.highest_acked)) continue;
    s.request_pending = true;
    s.last_request = now;
    if (s.acked_ltr) events_.push_back(RecoveryNeeded{stream, *s.acked_ltr});
    else events_.push_back(KeyFrameNeeded{stream});
    ++counters_.key_requests;
  }
}

// Drops a stream's queued shards from frame number from onward, but stops for good at the first
// key or recovery shard, since what follows can build on that. With frames 10, 11, key 12 and 13
// queued and from = 11, only 11 goes. Returns the number of distinct frames hit, not of shards.
std::size_t VideoSender::purge_from(std::uint8_t stream, std::uint32_t epoch, std::uint32_t from) {
  auto& q = queue_.shards;
  bool stop = false;
  std::vector<std::uint32_t> seen;
  const auto keep_end = std::remove_if(q.begin(), q.end(), [&](const ShardRecord& s) {
    if (stop || s.stream != stream || s.epoch != epoch || s.frame_number < from) return false;
    if (s.flags & (datagram_flags::kVideoKey | datagram_flags::kVideoRecovery)) {
      stop = true;
      return false;
    }
    queue_.queued_bytes -= s.payload.length + kShardOverhead;
    ++counters_.purged_shards;
    if (std::find(seen.begin(), seen.end(), s.frame_number) == seen.end()) seen.push_back(s.frame_number);
    return true;
  });
  q.erase(keep_end, q.end());
  return seen.size();
}

void VideoSender::shift_deadlines(Duration by) {
  for (auto& s : queue_.shards) s.deadline += by;
  // The map and the heap have to move together: expire_retained compares the expiry in both with
  // the same clock.
  for (auto& [key, f] : retained_) f.expiry += by;
  // The same shift for all keeps the heap's order.
  for (auto& e : retained_expiry_) e.first += by;
}

std::optional<Instant> VideoSender::expire_retained(Instant now) {
  while (!retained_expiry_.empty() && retained_expiry_.front().first <= now) {
    std::pop_heap(retained_expiry_.begin(), retained_expiry_.end(), std::greater<>());
    const RetainedKey key = retained_expiry_.back().second;
    retained_expiry_.pop_back();
    // Gone already, or kept again later under the same key.
    auto it = retained_.find(key);
    if (it == retained_.end() || it->second.expiry > now) continue;
    retained_bytes_ -= it->second.frame.frame_length;
    retained_.erase(it);
  }
  // The time returned may belong to a frame already removed. The caller then wakes up once for
  // nothing, but never too late.
  if (retained_expiry_.empty()) return std::nullopt;
  return retained_expiry_.front().first;
}

namespace {

using ShardKey = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t, std::uint8_t>;

ShardKey key_of(const ShardRecord& r) {
  return {r.stream, r.epoch, r.frame_number, r.block_index, r.shard_index, r.parity};
}

}  // namespace

// Puts shards at the front of the queue in the order given and replaces queued copies of them. A
// replaced copy hands its deadline on if that is later. If records holds the same shard twice, the
// last copy wins: A, B, A' ends up as B, A' ahead of the old queue.
void requeue_shards(VideoSendQueue& queue, std::vector<ShardRecord> records, Instant deadline) {
  if (records.empty()) return;
  std::vector<ShardKey> keys;
  keys.reserve(records.size());
  for (const auto& r : records) keys.push_back(key_of(r));
  std::stable_sort(keys.begin(), keys.end());
  std::map<ShardKey, Instant> merged;
  // The keys are sorted, so the hint at the end fits each time; a repeated key is simply not added
  // again.
  for (const auto& k : keys) merged.emplace_hint(merged.end(), k, deadline);

  auto& q = queue.shards;
  auto out = q.begin();
  for (auto it = q.begin(); it != q.end(); ++it) {
    auto m = merged.find(key_of(*it));
    if (m != merged.end()) {
      m->second = std::max(m->second, it->deadline);
      queue.queued_bytes -= it->payload.length + kShardOverhead;
      continue;
    }
    if (out != it) *out = std::move(*it);
    ++out;
  }
  q.erase(out, q.end());

  // Walking backwards with push_front restores the original order. Erasing the key after use is
  // what makes earlier duplicates fall out.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto m = merged.find(key_of(*it));
    if (m == merged.end()) continue;  // a later copy of this shard is already in
    it->deadline = m->second;
    merged.erase(m);
    queue.queued_bytes += it->payload.length + kShardOverhead;
    q.push_front(std::move(*it));
  }
}

}  // namespace kova_flow
