// What the viewer sends back: RATE_FEEDBACK arrival reports for the rate
// controller, VIDEO_REPORTs (acknowledgements, losses, NACKs, key requests)
// and PONGs for the round-trip time.
#include <algorithm>
#include <cmath>

#include "kova_flow/flow_sender.hpp"
#include "flow_math.hpp"

namespace kova_flow {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Neither reader checks bounds; callers must first make sure that enough bytes remain.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// a is at or after b in 32-bit serial order.
bool at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }
// Strict version of the test above: equal numbers are not newer, and 2 is newer than 0xFFFFFFFF
// because the signed difference is 3.
bool newer_seq(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

using detail::ceil_div;

}  // namespace

void FlowSender::on_datagram(std::span<const std::uint8_t> bytes, Instant now) {
  auto parsed = parse_datagram(bytes);
  if (!parsed) return;
  // The flow's clock moves first, since the handlers pass latest_ on through sync_inputs. Input
  // that does not parse does not move it.
  advance(now);
  if (const auto* fb = std::get_if<RateFeedback>(&*parsed)) on_rate_feedback(*fb, now);
  else if (const auto* report = std::get_if<VideoReport>(&*parsed)) on_video_report(*report, now);
  else if (const auto* pong = std::get_if<Pong>(&*parsed)) on_pong(*pong, now);
}

// Turns the feedback's entry bytes into arrival times, matches them to history_ and passes the
// controller just those records whose fate was still open.
void FlowSender::on_rate_feedback(const RateFeedback& fb, Instant now) {
  // The viewer's clock wraps at 32 bits; a reordered feedback may step back
  // for its own arrivals but never moves the stored value back.
  std::int64_t ref = fb.reference_us;
  if (feedback_ref_us_) {
    // The signed 32-bit difference carries the time across a wrap: a stored 4'294'967'000 followed
    // by 200 gives +496, so ref becomes 4'294'967'496.
    ref = *feedback_ref_us_ + static_cast<std::int32_t>(fb.reference_us - static_cast<std::uint32_t>(*feedback_ref_us_));
    feedback_ref_us_ = std::max(*feedback_ref_us_, ref);
  } else {
    feedback_ref_us_ = ref;
  }

  std::vector<FeedbackResult> results;
  const auto e = fb.entries;
  std::size_t i = 0;
  // Runs over the received entries in units of 250 us. The bytes 4, 255, 8 mean arrival at ref + 1
  // ms, a loss, and arrival at ref + 3 ms.
  std::int64_t delta_sum = 0;
  for (std::uint32_t n = 0; n < fb.packet_count && i < e.size(); ++n) {
    const std::uint16_t seq16 = static_cast<std::uint16_t>(fb.base_sequence + n);
    // A value of 252 is neither received nor lost, yet it still uses up one sequence number. A
    // truncated entry ends the loop, but the results decoded before it are kept.
    const std::uint8_t b = e[i++];
    bool received = false, lost = false;
    if (b < 252) {
      delta_sum += b;
      received = true;
    } else if (b == 253) {
      if (i + 2 > e.size()) break;
      // The wide deltas are signed, so a packet may have arrived before the one listed ahead of
      // it.
      delta_sum += static_cast<std::int16_t>(be16(&e[i]));
      i += 2;
      received = true;
    } else if (b == 254) {
      if (i + 4 > e.size()) break;
      delta_sum += static_cast<std::int32_t>(be32(&e[i]));
      i += 4;
      received = true;
    } else if (b == 255) {
      lost = true;
    }
    if ((!received && !lost) || history_.empty()) continue;

    // The newest sequence with these low 16 bits that is not newer_seq than the
    // newest record.
    const std::uint64_t newest = history_.back().seq;
    // The 16-bit subtraction gives the distance back from the newest record. With newest 65'540
    // (low bits 4) and seq16 65'534 it is 6, so the full sequence is 65'534.
    const std::uint64_t back = static_cast<std::uint16_t>(static_cast<std::uint16_t>(newest) - seq16);
    if (back > newest) continue;
    const std::uint64_t seq = newest - back;
    if (seq < history_.front().seq) continue;
    // Indexing by distance from the front works only while history_ holds consecutive sequence
    // numbers; removing a record from the middle would break it.
    SentRecord& rec = history_[seq - history_.front().seq];
    const std::int64_t arrival = ref + 250 * delta_sum;
    // Only the first verdict on a packet is reported, so repeated feedback cannot count it twice.
    if (rec.state == SentRecord::kSent) {
      rec.state = received ? SentRecord::kReceived : SentRecord::kLost;
      results.push_back({received, received ? arrival : 0, rec.kind, rec.cluster, rec.send_time, rec.seq, rec.size});
    } else if (rec.state == SentRecord::kLost && received) {
      rec.state = SentRecord::kReceived;  // late arrival: not reported to the controller again
    }
  }

  first_send_since_feedback_.reset();
  rate_.on_feedback(results, fb.congestion_mark, now);
  sync_probing();
  if (rate_.restored) {
    // The flag is consumed here, and both request times are cleared for each stream as though no
    // request had been made.
    rate_.restored = false;
    for (auto& [id, s] : video_.streams()) {
      s.last_request.reset();
      s.last_scan_request.reset();
    }
  }
  // Copies the rate the controller has just set into the video side's inputs.
  sync_inputs();
}

// Reads all entries first, updating acknowledgement state and collecting resends and the lowest
// loss; the queue changes and key-frame requests follow after the loop.
void FlowSender::on_video_report(const VideoReport& report, Instant now) {
  auto& streams = video_.streams();
  auto sit = streams.find(report.stream);
  // Frame numbers belong to an epoch, so a report for another one says nothing about the current
  // frames.
  if (sit == streams.end() || sit->second.epoch != report.epoch) return;
  StreamSendState& s = sit->second;
  sync_inputs();

  // Shortest time between two retransmissions of the same shard: 40 ms at a round trip of 40 ms,
  // and also 40 ms at 80 ms unless priority mode asks for the full 80.
  const Duration hold = (priority_mode_ || rtt_ < milliseconds(50)) ? rtt_ : rtt_ / 2;
  // A resend needs about half a round trip to arrive. At 80 ms, a frame that expires within 50 ms
  // is refused.
  const Duration margin = rtt_ / 2 + milliseconds(10);

  std::optional<std::uint32_t> ltr_event;
  std::optional<std::uint32_t> lowest_loss;
  bool key_request = false;
  std::vector<ShardRecord> resend;

  const auto e = report.entries;
  std::size_t i = 0;
  for (std::uint32_t n = 0; n < report.entry_count && i < e.size(); ++n) {
    const std::uint8_t type = e[i++];
    // This type has no frame number behind it; the others are followed by four bytes.
    if (type == report_entry::KEY_REQUEST) {
      key_request = true;
      continue;
    }
    if (i + 4 > e.size()) break;
    const std::uint32_t f = be32(&e[i]);
    i += 4;
    if (type == report_entry::LTR_ACK) {
      if (!s.highest_acked || newer_seq(f, *s.highest_acked)) s.highest_acked = f;
      if (s.tail && at_or_after(f, s.tail->frame.frame_number)) s.tail.reset();
      // An acknowledgement of a later frame also confirms the key frame.
      if (s.key_frame && at_or_after(f, *s.key_frame) && !s.key_acked) {
        s.key_acked = true;
        s.attempts = 0;
      }
      const bool is_ltr = std::find(s.ltr_frames.begin(), s.ltr_frames.end(), f) != s.ltr_frames.end();
      if (is_ltr && (!s.acked_ltr || newer_seq(f, *s.acked_ltr))) {
        s.acked_ltr = f;
        // Overwritten by newer acknowledgements, so one report yields at most one event.
        ltr_event = f;
      }
      continue;
    }
    // Losses and NACKs for frames before the current key frame are ignored, as that key frame
    // makes them unnecessary.
    const bool considered = !s.key_frame || at_or_after(f, *s.key_frame);
    if (type == report_entry::LOSS) {
      if (!considered) continue;
      if (!lowest_loss || newer_seq(*lowest_loss, f)) lowest_loss = f;
      if (s.tail && at_or_after(f, s.tail->frame.frame_number)) s.tail.reset();
      // The two flags make repeated loss reports count as one failed attempt.
      if (s.key_frame && f == *s.key_frame && !s.key_acked && !s.key_lost) {
        s.key_lost = true;
        ++s.attempts;
      }
      continue;
    }
    // NACK: a range count, then (first, count) pairs.
    if (i + 1 > e.size()) break;
    const std::uint8_t ranges = e[i++];
    if (i + 4 * std::size_t{ranges} > e.size()) break;
    const std::uint8_t* range = &e[i];
    // Step over the ranges before deciding whether to use them; otherwise an ignored NACK would
    // leave the next entry misread.
    i += 4 * std::size_t{ranges};
    if (!considered) continue;
    auto rit = video_.retained().find(RetainedKey{report.stream, report.epoch, f});
    if (rit == video_.retained().end()) continue;
    RetainedFrame& rf = rit->second;
    if (rf.expiry < now + margin) {
      ++counters_.refused_nack_shards;
      continue;
    }
    const FrameShape& shape = rf.frame;
    // At least 1, so that the divisions below cannot be by zero.
    const std::uint64_t L = std::max<std::uint16_t>(shape.shard_length, 1);
    const std::uint64_t shards = ceil_div(shape.frame_length, L);
    for (std::uint8_t r = 0; r < ranges; ++r) {
      const std::uint64_t first = be16(range + 4 * r);
      // A range reaching past the frame is cut at its last shard, and one starting past it yields
      // nothing.
      const std::uint64_t end = std::min<std::uint64_t>(first + be16(range + 4 * r + 2), shards);
      for (std::uint64_t g = first; g < end; ++g) {
        // The first request stores the time and goes ahead. Later ones must wait out hold, which
        // also drops a shard named twice in the same report while hold is above zero.
        auto [last, fresh] = rf.last_retransmit.try_emplace(static_cast<std::uint32_t>(g), now);
        if (!fresh) {
          if (now - last->second < hold) continue;
          last->second = now;
        }
        const std::uint64_t block = g / kDataShardsPerBlock;
        ShardRecord rec;
        const std::uint64_t off = g * L;
        // The final shard may be short: a frame of 3'000 bytes in shards of 1'400 ends with offset
        // 2'800 and length 200.
        rec.payload = {shape.payload, static_cast<std::uint32_t>(off),
                       static_cast<std::uint16_t>(std::min<std::uint64_t>((g + 1) * L, shape.frame_length) - off)};
        rec.epoch = shape.epoch;
        rec.frame_number = shape.frame_number;
        rec.reference = shape.reference;
        rec.frame_length = shape.frame_length;
        rec.stamp = shape.stamp;
        rec.shard_index = static_cast<std::uint16_t>(g % kDataShardsPerBlock);
        rec.block_index = static_cast<std::uint16_t>(block);
        rec.block_count = shape.block_count;
        // The last block holds only what remains of the frame; earlier blocks are full.
        rec.data_shards = static_cast<std::uint16_t>(std::min<std::uint64_t>(
            ceil_div(shape.frame_length - kDataShardsPerBlock * L * block, L), kDataShardsPerBlock));
        rec.parity_shards = block < shape.parity_counts.size() ? shape.parity_counts[block] : 0;
        rec.shard_length = shape.shard_length;
        rec.flags = shape.flags | datagram_flags::kVideoRetransmission;
        if (g == shards - 1) rec.flags |= datagram_flags::kVideoLastShard;
        rec.stream = shape.stream;
        rec.parity = 0;
        resend.push_back(std::move(rec));
        ++counters_.retransmitted_shards;
      }
    }
  }

  collect_events();
  if (ltr_event) events_.push_back({2, report.stream, *ltr_event, 0});

  // The datagram limit may have shrunk since the frame was cut, and a retained shard keeps its old
  // length.
  std::erase_if(resend, [&](const ShardRecord& r) {
    if (r.payload.length + kVideoHeaderSize <= max_datagram_) return false;
    ++counters_.refused_nack_shards;
    return true;
  });
  if (!resend.empty()) {
    // Shards of key and recovery frames first: without them nothing after decodes.
    const auto keyish = [](const ShardRecord& r) {
      return (r.flags & (datagram_flags::kVideoKey | datagram_flags::kVideoRecovery)) != 0;
    };
    std::stable_partition(resend.begin(), resend.end(), keyish);
    // Resends get a deadline of their own, one round trip from now but at least 20 ms.
    requeue_shards(video_.queue(), std::move(resend), now + std::max<Duration>(rtt_, milliseconds(20)));
    reindex_queue();
  }

  if (lowest_loss && s.epoch == report.epoch) {
    // Keep the time of the first loss while skipping goes on; clearing the scan time lets the scan
    // below ask again.
    if (!s.skipping_since) {
      s.skipping_since = now;
      s.last_scan_request.reset();
    }
    video_.counters().skipped_frames += video_.purge_from(report.stream, report.epoch, *lowest_loss);
    // The purge changed the queue, so the index is rebuilt and the inputs refreshed before the
    // scan reads them.
    reindex_queue();
    sync_inputs();
    video_.key_request_scan(now);
  }
  if (key_request || lowest_loss) video_.request_key_frame(report.stream, key_request, now);
  collect_events();
}

void FlowSender::on_pong(const Pong& pong, Instant now) {
  auto it = std::find_if(ping_.outstanding.begin(), ping_.outstanding.end(), [&](const PingState::Outstanding& p) {
    return p.id == pong.ping_id && p.sent_us == pong.ping_sent_us;
  });
  if (it == ping_.outstanding.end()) return;
  // Erasing the match makes a repeated pong find nothing, so it cannot add a second sample.
  ping_.outstanding.erase(it);
  const auto now_us = now > origin_ ? static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<microseconds>(now - origin_).count())
                                    : 0;
  if (pong.replied_us < pong.received_us || now_us < pong.ping_sent_us) return;
  // The viewer's holding time comes from its own clock alone, so no clock offset enters: 30 ms in
  // total with 5 ms held is a sample of 25 ms.
  const std::uint64_t hold = pong.replied_us - pong.received_us;
  const std::uint64_t total = now_us - pong.ping_sent_us;
  const Duration sample = microseconds(total > hold ? total - hold : 0);
  // Each sample weighs one eighth: 40 ms followed by a sample of 80 ms gives 45 ms.
  pong_rtt_ = pong_rtt_ ? (7 * *pong_rtt_ + sample) / 8 : sample;
  while (!min_rtt_window_.empty() && min_rtt_window_.back().second >= sample) min_rtt_window_.pop_back();
  // Kept rising from front to back, so the front is the smallest sample of the last 10 s;
  // sync_inputs reads it there.
  min_rtt_window_.emplace_back(now, sample);
  while (!min_rtt_window_.empty() && now - min_rtt_window_.front().first > seconds(10)) min_rtt_window_.pop_front();
  rtt_ = std::max<Duration>(*pong_rtt_, microseconds(100));
  // The controller works with a higher floor than the flow's own 100 us.
  rate_.rtt = std::max<Duration>(rtt_, milliseconds(1));
}

}  // namespace kova_flow
