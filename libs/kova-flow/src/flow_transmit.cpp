// The transmit step of the flow sender: housekeeping, the priority order,
// the pacer and path budget gates, the emission step and tail repair.
#include <algorithm>
#include <limits>

#include "kova_flow/flow_sender.hpp"
#include "flow_math.hpp"

namespace kova_flow {

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Bounds both the record count and the largest sequence gap that is filled in.
constexpr std::uint64_t kHistoryMax = 32'768;
constexpr std::size_t kOutstandingPings = 16;

using detail::ceil_div;

// The wait doubles with each attempt: an RTT of 50 ms gives 250 ms, then 500 ms, then 1 s. The
// modulo keeps the shift below the width of the type.
Duration repair_wait(Duration rtt, std::uint32_t attempts) {
  return (2 * rtt + milliseconds(150)) * (std::uint64_t{1} << (attempts % 32));
}

}  // namespace

// Uses the same wait as tail_repair, so with the same RTT the returned time is the first at which
// its check passes. Empty while the clock hasn't started.
std::optional<Instant> FlowSender::tail_deadline(Duration rtt, const StreamSendState& s) {
  if (!s.tail || !s.tail->repair_at) return std::nullopt;
  return *s.tail->repair_at + repair_wait(rtt, s.tail->attempts);
}

void FlowSender::expire_shards(Instant now) {
  // Nothing queued can have expired before the earliest deadline; only then
  // is the queue walked.
  if (!earliest_deadline_ || *earliest_deadline_ > now) return;
  auto& q = video_.queue();
  std::uint64_t removed = 0;
  // The predicate also does the accounting, which works because remove_if applies it exactly once
  // to each shard. The byte count must drop by payload plus header, as it does when a shard is
  // sent.
  const auto keep_end = std::remove_if(q.shards.begin(), q.shards.end(), [&](const ShardRecord& r) {
    if (r.deadline > now) return false;
    q.queued_bytes -= r.payload.length + kVideoHeaderSize;
    note_broken(r);
    ++removed;
    return true;
  });
  q.shards.erase(keep_end, q.shards.end());
  video_.counters().purged_shards += removed;
  // The erase moves the remaining shards, so the index has to be rebuilt.
  reindex_queue();
}

// Hands out at most one datagram per call; an empty result means that nothing may go now. The
// upkeep steps run first on every call, even when a gate then holds the datagram back.
std::optional<OutDatagram> FlowSender::poll_transmit(Instant now, std::uint64_t link_queued) {
  // 1. A stall moves every deadline by its length.
  if (last_poll_) {
    // A clock that steps back counts as no time passed.
    const Duration e = now > *last_poll_ ? now - *last_poll_ : Duration::zero();
    if (e > milliseconds(50)) {
      video_.shift_deadlines(e);
      // The cached earliest times must move with the deadlines, or the expiry checks below would
      // fire too soon.
      if (earliest_deadline_) *earliest_deadline_ += e;
      if (earliest_expiry_) *earliest_expiry_ += e;
    }
  }
  last_poll_ = last_poll_ ? std::max(*last_poll_, now) : now;
  advance(now);

  // 2. Only time with datagrams outstanding counts towards the feedback timeout.
  if (!first_send_since_feedback_ && rate_.last_feedback) rate_.last_feedback = now;
  rate_.on_feedback_timeout(now);
  sync_probing();

  // 3. Late entries.
  while (!audio_.empty() && now - audio_.front().deadline > milliseconds(20)) {
    audio_.pop_front();
    ++counters_.late_audio;
    // Makes target_step report no spare capacity for the next second.
    last_late_audio_ = now;
  }
  while (!other_.empty() && now - other_.front().deadline > milliseconds(100)) other_.pop_front();

  // 4, 5. Expired shards and retained frames.
  expire_shards(now);
  if (!earliest_expiry_ || *earliest_expiry_ <= now) earliest_expiry_ = video_.expire_retained(now);

  // 6. A key frame is done once none of its shards is queued.
  for (auto& [id, s] : video_.streams())
    if (s.key_frame && !s.key_done_at && !frame_queued(id, s.epoch, *s.key_frame)) s.key_done_at = now;

  // 7, 8.
  handle_broken();
  tail_repair(now);

  // 9.
  target_step(now);

  // 10. Two milliseconds at the rate, but at least two full datagrams.
  const double allowance = std::max(capped_rate() / 8 / 1000 * 2, 2.0 * static_cast<double>(max_datagram_));
  const double queued = static_cast<double>(link_queued);

  // Other, audio and ping datagrams need only this gate, not the pacer or path budget.
  // emit_datagram still charges them, so video pays for them later. At 8'000'000 bit/s two
  // milliseconds are 2'000 bytes, so with 1200-byte datagrams the lower bound of 2'400 applies.
  if (allowance >= queued) {
    if (!other_.empty()) {
      auto bytes = std::move(other_.front().bytes);
      other_.pop_front();
      return emit_datagram(std::move(bytes), now, SendClass::Other, false, 0);
    }
    if (!audio_.empty()) {
      auto bytes = std::move(audio_.front().bytes);
      audio_.pop_front();
      return emit_datagram(std::move(bytes), now, SendClass::Audio, false, 0);
    }
    if (!ping_.next || *ping_.next <= now) {
      if (ping_.quick > 0) {
        --ping_.quick;
        ping_.next = now + milliseconds(20);
      } else {
        ping_.next = now + ping_.interval;
      }
      const std::uint32_t id = ++ping_.last_id;
      std::uint64_t sent_us = 0;
      // Stays 0 if `now` isn't past the origin, which avoids a negative count in an unsigned
      // field.
      if (now > origin_) {
        const auto us = std::chrono::duration_cast<microseconds>(now - origin_).count();
        sent_us = us < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(us);
      }
      ping_.outstanding.push_back({id, sent_us});
      while (ping_.outstanding.size() > kOutstandingPings) ping_.outstanding.pop_front();
      return emit_datagram(build_ping(id, sent_us), now, SendClass::Other, false, 0);
    }
  }

  auto& q = video_.queue();
  if (probe_.probing) {
    // While probing, padding goes ahead of queued video, and an empty video queue doesn't stop it.
    if (allowance < queued + static_cast<double>(probe_.padding_size)) return std::nullopt;
  } else {
    if (q.shards.empty() ||
        allowance < queued + static_cast<double>(q.shards.front().payload.length + kVideoHeaderSize))
      return std::nullopt;
  }
  // Any balance above zero lets a whole datagram through; the full length is charged afterwards in
  // emit_datagram.
  if (pacer_.refill(now) <= 0) return std::nullopt;
  if (budget_ && budget_->refill(now) <= 0) return std::nullopt;

  if (probe_.probing) {
    // The count includes the datagram about to go out, so with a count of 12 the twelfth call
    // clears both flags and still sends its padding.
    if (++probe_.sent >= probe_.packet_count) probe_.probing = rate_.probing = false;
    ++counters_.padding_sent;
    return emit_datagram(build_padding(probe_.padding_size), now, SendClass::Probe, true, probe_.cluster);
  }
  ShardRecord rec = std::move(q.shards.front());
  q.shards.pop_front();
  q.queued_bytes -= rec.payload.length + kVideoHeaderSize;
  unindex(rec);
  auto bytes = shard_datagram(rec);
  rec.payload.buffer.reset();
  SendClass cls = rec.parity ? SendClass::VideoParity : SendClass::VideoData;
  // The retransmission flag wins over the parity class, so such shards enter neither the data nor
  // the parity window.
  if (rec.flags & datagram_flags::kVideoRetransmission) cls = SendClass::Retransmission;
  return emit_datagram(std::move(bytes), now, cls, false, 0);
}

// Every datagram from poll_transmit passes through here, so numbering, charging and the windows
// that target_step reads stay in step.
OutDatagram FlowSender::emit_datagram(std::vector<std::uint8_t> datagram, Instant now, SendClass cls,
                                         bool probe, std::uint32_t cluster) {
  const std::uint64_t length = datagram.size();
  // Rate feedback gets no sequence number and no history record, but is charged and counted like
  // the rest.
  if (length >= kDatagramHeaderSize && datagram[0] != static_cast<std::uint8_t>(DatagramKind::RATE_FEEDBACK)) {
    const std::uint64_t v = counter_->fetch_add(1, std::memory_order_relaxed);
    // Only the low 16 bits go on the wire, high byte first: 70'000 becomes 4'464, bytes 17 and
    // 112. The history keeps the full value.
    datagram[2] = static_cast<std::uint8_t>(v >> 8);
    datagram[3] = static_cast<std::uint8_t>(v);
    const bool stale = !history_.empty() && history_.back().seq >= v;
    if (!stale) {
      if (!history_.empty()) {
        const std::uint64_t gap = v - history_.back().seq;
        if (gap >= kHistoryMax) {
          history_.clear();
        } else {
          // Numbers drawn from the counter without a record here become gap entries, so the
          // history stays consecutive: after 10, sending 13 first adds gaps 11 and 12. A gap too
          // large to fill restarts the history instead.
          for (std::uint64_t s = history_.back().seq + 1; s < v; ++s)
            history_.push_back({SentRecord::kGap, 0, 0, now, s, 0});
        }
      }
      history_.push_back({SentRecord::kSent, probe ? 1u : 0u, cluster, now, v, length});
      while (!history_.empty() &&
             (history_.size() >= kHistoryMax || now - history_.front().send_time > std::chrono::seconds(2)))
        history_.pop_front();
    }
    // Starts the feedback clock. While this is empty, poll_transmit keeps moving `last_feedback`
    // up to `now`.
    if (!first_send_since_feedback_) first_send_since_feedback_ = now;
  }
  const double len = static_cast<double>(length);
  pacer_.charge(now, len);
  if (budget_) budget_->charge(now, len + 59);

  counters_.total_sent += length + 26;
  byte_window_push(win_all_, now, length);
  const auto c = static_cast<std::uint8_t>(cls);
  byte_window_push(c <= 2 ? win_small_ : win_large_, now, length);
  counters_.class_bytes[c] += length;
  // Probe padding is counted on its own (the rate snapshot's padding
  // counter), so that the two totals add up to what was sent.
  if (cls != SendClass::Probe) counters_.flow_bytes += length;
  if (cls == SendClass::VideoData) byte_window_push(win_class4_, now, length);
  if (cls == SendClass::VideoParity) byte_window_push(win_class5_, now, length);
  return datagram;
}

// Resends the last data shard of each stream's tail frame while no acknowledgement covers it, at
// most twice, then asks for a key frame.
void FlowSender::tail_repair(Instant now) {
  const bool timed_out = rate_.feedback_timed_out(now);
  std::vector<ShardRecord> repairs;
  std::vector<std::uint8_t> give_up;
  for (auto& [id, s] : video_.streams()) {
    if (!s.tail) continue;
    auto& t = *s.tail;
    // The signed difference keeps the order right when frame numbers wrap: frame 2 against an
    // acknowledged 4'294'967'295 gives 3, so it still counts as newer.
    if (s.highest_acked && static_cast<std::int32_t>(t.frame.frame_number - *s.highest_acked) < 1) {
      s.tail.reset();
      continue;
    }
    // Before the first attempt the clock runs only once the whole frame has left the queue. Later
    // attempts skip this test, since their own repair shard may still be queued.
    if (t.attempts == 0 && frame_queued(id, s.epoch, t.frame.frame_number)) {
      t.repair_at.reset();
      continue;
    }
    if (!t.repair_at) t.repair_at = now;
    if (now - *t.repair_at < repair_wait(rtt_, t.attempts)) continue;
    if (t.attempts >= 2) {
      // During a feedback timeout silence doesn't show that the repairs failed, so the clock
      // restarts and the stream isn't given up.
      if (timed_out) {
        t.repair_at = now;
      } else {
        s.tail.reset();
        give_up.push_back(id);
      }
      continue;
    }
    ++t.attempts;
    t.repair_at = now;
    const FrameShape& f = t.frame;
    const std::uint64_t L = std::max<std::uint16_t>(f.shard_length, 1);
    const std::uint64_t n = ceil_div(f.frame_length, L);
    if (n == 0 || f.payload.empty()) continue;
    // For a frame of 2'500 bytes and shards of 1'000, n is 3, the last shard is 2, its offset
    // 2'000 and its payload 500 bytes.
    const std::uint64_t last = n - 1;
    const std::uint64_t block = last / kDataShardsPerBlock;
    ShardRecord r;
    r.epoch = f.epoch;
    r.frame_number = f.frame_number;
    r.reference = f.reference;
    r.frame_length = f.frame_length;
    r.stamp = f.stamp;
    r.shard_index = static_cast<std::uint16_t>(last % kDataShardsPerBlock);
    r.block_index = static_cast<std::uint16_t>(block);
    r.block_count = f.block_count;
    // Counts what is left of the frame after the blocks before this one, so a short last block
    // gets its real shard count.
    r.data_shards = static_cast<std::uint16_t>(
        std::min<std::uint64_t>(ceil_div(f.frame_length - kDataShardsPerBlock * L * block, L), kDataShardsPerBlock));
    r.parity_shards = block < f.parity_counts.size() ? f.parity_counts[block] : 0;
    r.shard_length = f.shard_length;
    r.flags = f.flags | datagram_flags::kVideoRetransmission | datagram_flags::kVideoLastShard;
    r.stream = f.stream;
    r.parity = 0;
    const std::uint64_t off = last * L;
    r.payload = {f.payload, static_cast<std::uint32_t>(off),
                 static_cast<std::uint16_t>(std::min<std::uint64_t>(f.frame_length, n * L) - off)};
    repairs.push_back(std::move(r));
  }

  // The shard length comes from when the frame was cut; if the datagram limit has fallen since,
  // the shard no longer fits and is dropped. Its attempt still counts.
  std::erase_if(repairs, [&](const ShardRecord& r) { return r.payload.length + kVideoHeaderSize > max_datagram_; });
  if (!repairs.empty()) {
    counters_.tail_repairs += repairs.size();
    // A repair may wait one RTT in the queue, and at least 20 ms, so that a very short RTT doesn't
    // expire it before the pacer lets it go.
    const Instant deadline = now + std::max<Duration>(rtt_, milliseconds(20));
    requeue_shards(video_.queue(), std::move(repairs), deadline);
    reindex_queue();
  }
  // Done after the loop, so nothing the request changes in the streams can disturb the iteration.
  for (const auto id : give_up) video_.request_key_frame(id, false, now);
  if (!give_up.empty()) collect_events();
}

}  // namespace kova_flow
