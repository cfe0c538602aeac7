/*
 * Turns the datagrams a host sends into frames, and decides what goes back. `on_datagram` notes
 * each arrival's sequence number, queues pongs and passes video shards to `on_video`, which fills
 * blocks until `try_block` can close them and `finish` retires the frame. `poll` gives up overdue
 * frames, then drains what those steps left behind: queued pongs, unreported arrivals, pending
 * acknowledgements and losses, and missing shards of closed frames. Time comes only from the `now`
 * arguments and is measured against `origin_`. There is no locking, so a viewer's calls must not
 * overlap.
 */
#include "kova_test/ref_viewer.hpp"

#include <algorithm>
#include <cmath>

#include "kova_flow/datagram.hpp"
#include "rs_reference.hpp"

namespace kova_test::ref_viewer {

using namespace kova_flow;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Wire integers are big-endian, high byte first: 0x1234 is pushed as 0x12, 0x34. `put32` keeps
// that order by writing its upper half first.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Bounds one feedback datagram; sequences beyond it stay unreported and open the next one.
constexpr std::size_t kMaxFeedbackEntries = 400;

}  // namespace

// `entries[i]` describes sequence `base_sequence + i`, so the list may have no gaps: a missing
// number needs its own NotReported or Lost entry.
Bytes build_rate_feedback(std::uint16_t base_sequence, std::uint32_t reference_us, std::uint16_t congestion_mark,
                          std::span<const FeedbackEntry> entries) {
  Bytes b{static_cast<std::uint8_t>(DatagramKind::RATE_FEEDBACK), 0, 0, 0};
  put16(b, base_sequence);
  put16(b, static_cast<std::uint16_t>(entries.size()));
  put32(b, reference_us);
  b.push_back(0);
  put16(b, congestion_mark);
  for (const auto& e : entries) {
    switch (e.kind) {
      case FeedbackEntry::Kind::NotReported: b.push_back(252); break;
      case FeedbackEntry::Kind::Lost: b.push_back(255); break;
      case FeedbackEntry::Kind::Received:
        // One byte holds deltas 0 to 251, as 252 to 255 are entry codes. A delta of 251 takes one
        // byte, 252 or -1 takes three (code 253 and 16 bits), and 40000 takes five (code 254 and
        // 32 bits).
        if (e.delta >= 0 && e.delta < 252) {
          b.push_back(static_cast<std::uint8_t>(e.delta));
        } else if (e.delta >= INT16_MIN && e.delta <= INT16_MAX) {
          b.push_back(253);
          put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(e.delta)));
        } else {
          b.push_back(254);
          put32(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(e.delta)));
        }
        break;
    }
  }
  return b;
}

ReportBuilder::ReportBuilder(std::uint8_t stream, std::uint32_t epoch) : stream_(stream), epoch_(epoch) {}

ReportBuilder& ReportBuilder::nack(std::uint32_t frame, std::span<const Range> ranges) {
  body_.push_back(report_entry::NACK);
  put32(body_, frame);
  // The range count is a single byte, so a caller must pass at most 255 ranges; `reports` trims
  // its list for this.
  body_.push_back(static_cast<std::uint8_t>(ranges.size()));
  for (const auto& r : ranges) {
    put16(body_, r.first);
    put16(body_, r.count);
  }
  ++count_;
  return *this;
}

ReportBuilder& ReportBuilder::loss(std::uint32_t frame) {
  body_.push_back(report_entry::LOSS);
  put32(body_, frame);
  ++count_;
  return *this;
}

ReportBuilder& ReportBuilder::ltr_ack(std::uint32_t frame) {
  body_.push_back(report_entry::LTR_ACK);
  put32(body_, frame);
  ++count_;
  return *this;
}

ReportBuilder& ReportBuilder::key_request() {
  body_.push_back(report_entry::KEY_REQUEST);
  ++count_;
  return *this;
}

// The entry count precedes the entries, which is why they collect in `body_` and the header is
// written only here. Building changes nothing, so it can be repeated.
Bytes ReportBuilder::build() const {
  Bytes b{static_cast<std::uint8_t>(DatagramKind::VIDEO_REPORT), 0, 0, 0, stream_};
  put32(b, epoch_);
  b.push_back(count_);
  b.insert(b.end(), body_.begin(), body_.end());
  return b;
}

// ---- The viewer -------------------------------------------------------------

Viewer::Viewer(Instant origin, ViewerConfig config) : origin_(origin), config_(std::move(config)) {}

std::int64_t Viewer::clock_us(Instant now) const {
  return std::chrono::duration_cast<microseconds>(now - origin_).count();
}

void Viewer::on_datagram(std::span<const std::uint8_t> bytes, Instant now) {
  auto parsed = parse_datagram(bytes);
  if (!parsed) return;
  ++stats_.datagrams;
  // RATE_FEEDBACK stays out of the sequence accounting; `build_rate_feedback` writes zeros in
  // these two bytes. Every other kind that parses is read as carrying its sequence number there.
  if (bytes.size() >= 4 && bytes[0] != static_cast<std::uint8_t>(DatagramKind::RATE_FEEDBACK)) {
    const std::uint16_t seq16 = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    std::uint64_t seq = seq16;
    if (highest_) {
      // Widens the 16-bit number to the value nearest the highest seen, through a signed 16-bit
      // difference. With 65535 as highest, an incoming 2 differs by +3 and becomes 65538; a late
      // 65533 after that differs by -5 and becomes 65533 again.
      const std::int64_t ext = static_cast<std::int64_t>(*highest_) +
                               static_cast<std::int16_t>(seq16 - static_cast<std::uint16_t>(*highest_));
      // A number from before the start of the count has no extended form, so the whole datagram is
      // dropped, payload included.
      if (ext < 0) return;
      seq = static_cast<std::uint64_t>(ext);
    }
    if (!next_report_) next_report_ = seq;
    // Sequences below `next_report_` were already reported, perhaps as lost, and are not reported
    // again. For duplicates `try_emplace` keeps the first arrival time.
    if (seq >= *next_report_) arrivals_.try_emplace(seq, clock_us(now));
    if (!highest_ || seq > *highest_) highest_ = seq;
  }
  if (const auto* ping = std::get_if<Ping>(&*parsed)) {
    const auto t = static_cast<std::uint64_t>(clock_us(now));
    pongs_.push_back(build_pong(ping->ping_id, ping->sent_us, t, t));
  } else if (const auto* v = std::get_if<Video>(&*parsed)) {
    on_video(*v, now);
  }
}

void Viewer::on_video(const Video& v, Instant now) {
  ++stats_.video_shards;
  const Key key{v.stream, v.epoch, v.frame_number};
  // A finished frame has left `frames_`, so without this check a late shard would open it again as
  // a new, incomplete one.
  if (done_.contains(key)) return;
  const auto se = std::make_pair(v.stream, v.epoch);
  // A shard of a newer frame closes every older open frame of the stream.
  auto nf = newest_frame_.find(se);
  // The signed difference keeps the order across wraparound: frame 0 counts as newer than
  // 0xFFFFFFFF, because the difference is 1. Closing a frame starts the NACK delay that `reports`
  // waits for.
  if (nf == newest_frame_.end() || static_cast<std::int32_t>(v.frame_number - nf->second) > 0) {
    newest_frame_[se] = v.frame_number;
    for (auto& [k, f] : frames_)
      if (std::get<0>(k) == v.stream && std::get<1>(k) == v.epoch && std::get<2>(k) != v.frame_number && !f.closed) {
        f.closed = true;
        f.closed_at = now;
      }
  }
  auto [it, fresh] = frames_.try_emplace(key);
  Frame& f = it->second;
  // The first shard to arrive, whichever it is, fixes the frame's stamp, length, shard length and
  // block count; later shards do not change them.
  if (fresh) {
    f.stamp = v.stamp;
    f.length = v.frame_length;
    f.L = v.shard_length;
    f.flags = v.flags & 0x07;
    f.blocks.resize(v.block_count);
    f.first_seen = now;
  }
  if (v.block_index >= f.blocks.size()) return;
  Block& b = f.blocks[v.block_index];
  // An empty `shards` marks a block of which nothing has arrived. `reports` relies on this to tell
  // it from a block with known `k`.
  if (b.shards.empty()) {
    b.k = v.data_shards;
    b.m = v.parity_shards;
    b.shards.resize(b.k + b.m);
    b.resent.resize(b.k + b.m);
  }
  // The last shard closes its own frame, so gaps in it can be requested without waiting for the
  // next frame.
  if ((v.flags & datagram_flags::kVideoLastShard) && !f.closed) {
    f.closed = true;
    f.closed_at = now;
  }
  const std::size_t slot = v.shard_index;
  // Duplicates stop here and must not raise `have`, which `try_block` compares with `k` as a count
  // of distinct shards.
  if (slot >= b.shards.size() || b.done || b.shards[slot]) return;
  b.shards[slot] = Bytes(v.payload.begin(), v.payload.end());
  b.resent[slot] = (v.flags & datagram_flags::kVideoRetransmission) != 0;
  ++b.have;
  try_block(f, b);
  // `finish` erases the frame from the map, so `f` and `b` dangle after this call.
  if (complete(f)) finish(key, f, now, true);
}

// A block is solved once any `k` of its `k + m` shards are there. If those are all the data shards
// nothing is decoded; otherwise the missing ones are rebuilt from parity. When decoding fails, the
// block stays open for more shards.
void Viewer::try_block(Frame& f, Block& b) {
  if (b.done || b.have < b.k) return;
  bool missing = false;
  for (std::size_t i = 0; i < b.k; ++i) missing = missing || !b.shards[i];
  if (missing) {
    // Parity covers the last data shard padded to L.
    std::vector<std::optional<rs_reference::Shard>> slots(b.k + b.m);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!b.shards[i]) continue;
      slots[i] = *b.shards[i];
      // Only the copy is padded; the stored shard keeps its true length, so `finish` can join
      // shards without trimming.
      slots[i]->resize(f.L, 0);
    }
    auto data = rs_reference::decode(b.k, b.m, slots);
    if (!data) return;
    // The block's index comes from its address, so `b` must be an element of `f.blocks`.
    const std::size_t block = static_cast<std::size_t>(&b - f.blocks.data());
    for (std::size_t i = 0; i < b.k; ++i) {
      if (b.shards[i]) continue;
      const std::uint64_t g = block * kDataShardsPerBlock + i;
      // Cuts the padding off a rebuilt last shard. With L = 1000 and a frame of 2500 bytes, shard
      // 2 gets min(1000, 2500 - 2000) = 500 bytes.
      const std::uint64_t len = std::min<std::uint64_t>(f.L, f.length - g * f.L);
      (*data)[i].resize(len);
      b.shards[i] = std::move((*data)[i]);
      ++stats_.repaired_by_parity;
    }
  }
  b.done = true;
}

// Blocks not seen yet have `done` false, so they hold the frame back too.
bool Viewer::complete(const Frame& f) const {
  return std::all_of(f.blocks.begin(), f.blocks.end(), [](const Block& b) { return b.done; });
}

// Frames leave through here, whether completed (`on_video`) or given up (`poll`). `key` may refer
// to the map's own entry, so the erase has to come last.
void Viewer::finish(const Key& key, Frame& f, Instant now, bool ok) {
  const auto se = std::make_pair(std::get<0>(key), std::get<1>(key));
  const std::uint32_t number = std::get<2>(key);
  bool on_time = false;
  FinishedFrame done{se.first, se.second, number, f.stamp, (f.flags & datagram_flags::kVideoKey) != 0, ok, {}};
  Bytes frame;
  if (ok) {
    ++stats_.frames_complete;
    if (f.flags & datagram_flags::kVideoKey) ++stats_.key_frames;
    for (const auto& b : f.blocks)
      for (std::size_t i = 0; i < b.k; ++i) stats_.repaired_by_resend += b.resent[i] ? 1 : 0;
    // The bytes are joined only when a callback will look at them. `done.bytes` points into the
    // local `frame`, which ends with this call.
    if (config_.verify || config_.on_frame) {
      frame.reserve(f.length);
      for (const auto& b : f.blocks)
        for (std::size_t i = 0; i < b.k; ++i) frame.insert(frame.end(), b.shards[i]->begin(), b.shards[i]->end());
      done.bytes = frame;
    }
    if (config_.verify && !config_.verify(number, frame)) ++stats_.decode_mismatches;
    // The stamp is milliseconds after `origin_`. With stamp 1000 and a 400 ms deadline, completion
    // at exactly 1400 ms is still on time; `poll` gives up only after that instant.
    on_time = now <= origin_ + milliseconds(f.stamp) + config_.frame_deadline;
    ++(on_time ? stats_.frames_on_time : stats_.frames_late);
    auto a = pending_ack_.find(se);
    // Between polls only the newest completed frame is kept for acknowledgement, late ones
    // included: completing 7, 9, 8 acknowledges 9.
    if (a == pending_ack_.end() || static_cast<std::int32_t>(number - a->second) > 0) pending_ack_[se] = number;
  } else {
    ++stats_.frames_lost;
    auto l = pending_loss_.find(se);
    // For losses the oldest number is kept: losing 6 and then 5 reports 5.
    if (l == pending_loss_.end() || static_cast<std::int32_t>(l->second - number) > 0) pending_loss_[se] = number;
  }
  finished_.emplace_back(f.stamp, on_time);
  if (config_.on_frame) config_.on_frame(done);
  done_[key] = ok;
  while (done_.size() > 4096) done_.erase(done_.begin());
  frames_.erase(key);
}

std::vector<Bytes> Viewer::poll(Instant now) {
  std::vector<Bytes> out = std::exchange(pongs_, {});
  // Frames past their deadline are given up.
  for (auto it = frames_.begin(); it != frames_.end();) {
    // Taken first because `finish` erases the current entry. Giving up comes before `reports`, so
    // the loss goes out in this same poll.
    auto next = std::next(it);
    if (now > origin_ + milliseconds(it->second.stamp) + config_.frame_deadline) finish(it->first, it->second, now, false);
    it = next;
  }
  // The interval restarts even if `feedback` finds nothing to send.
  if (!last_feedback_ || now - *last_feedback_ >= config_.feedback_interval) {
    last_feedback_ = now;
    feedback(now, out);
  }
  reports(now, out);
  return out;
}

void Viewer::feedback(Instant now, std::vector<Bytes>& out) {
  (void)now;
  if (!next_report_ || !highest_) return;
  std::vector<FeedbackEntry> entries;
  std::optional<std::int64_t> ref, prev;
  std::uint64_t s = *next_report_;
  for (; s <= *highest_ && entries.size() < kMaxFeedbackEntries; ++s) {
    auto a = arrivals_.find(s);
    if (a == arrivals_.end()) {
      // A gap near the top may only be reordering, so the report stops before it. With highest 10
      // and threshold 3, a missing 7 is lost, while a missing 8 waits for a later report.
      if (*highest_ - s < config_.reorder_threshold) break;
      entries.push_back({FeedbackEntry::Kind::Lost, 0});
      continue;
    }
    if (!ref) ref = prev = a->second;
    // `prev` advances by the rounded delta rather than to the true arrival, so rounding errors do
    // not add up. Arrivals at 0, 300, 600 and 900 us give 0, 1, 1, 2.
    const std::int64_t d = static_cast<std::int64_t>(std::llround(static_cast<double>(a->second - *prev) / 250.0));
    *prev += d * 250;
    entries.push_back({FeedbackEntry::Kind::Received, d});
  }
  if (entries.empty()) return;
  const std::uint64_t base = *next_report_;
  // The next report starts at `s`, exactly where this one stopped.
  arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(s));
  next_report_ = s;
  out.push_back(build_rate_feedback(static_cast<std::uint16_t>(base), static_cast<std::uint32_t>(ref.value_or(0)),
                                    0, entries));
}

void Viewer::reports(Instant now, std::vector<Bytes>& out) {
  std::map<std::pair<std::uint8_t, std::uint32_t>, ReportBuilder> builders;
  // Makes a builder on first use, so each stream and epoch with something to say gets one datagram
  // and quiet ones get none.
  const auto builder = [&](std::pair<std::uint8_t, std::uint32_t> se) -> ReportBuilder& {
    return builders.try_emplace(se, se.first, se.second).first->second;
  };
  for (const auto& [se, f] : pending_ack_) builder(se).ltr_ack(f);
  for (const auto& [se, f] : pending_loss_) {
    builder(se).loss(f);
    ++stats_.loss_reports;
  }
  pending_ack_.clear();
  pending_loss_.clear();
  for (const auto& se : key_requests_) builder(se).key_request();
  key_requests_.clear();

  for (auto& [key, f] : frames_) {
    // An open frame may still have shards on the way; only closed ones are asked for, after a
    // short wait for reordered shards.
    if (!f.closed || now - f.closed_at < config_.nack_delay) continue;
    std::vector<ReportBuilder::Range> ranges;
    for (std::size_t bi = 0; bi < f.blocks.size(); ++bi) {
      const Block& b = f.blocks[bi];
      if (b.done) continue;
      // A block never seen: every data shard of it, counted from the frame length.
      std::uint32_t k = b.k;
      if (b.shards.empty()) {
        const std::uint64_t L = std::max<std::uint16_t>(f.L, 1);
        // Example: 70000 bytes with L = 1000, block 2: 6000 bytes remain, so 6 shards are
        // requested.
        const std::uint64_t remaining = f.length > bi * 32 * L ? f.length - bi * 32 * L : 0;
        k = static_cast<std::uint32_t>(std::min<std::uint64_t>((remaining + L - 1) / L, 32));
      }
      for (std::uint32_t i = 0; i < k; ++i) {
        if (!b.shards.empty() && b.shards[i]) continue;
        const std::uint32_t g = static_cast<std::uint32_t>(bi * kDataShardsPerBlock + i);
        auto n = f.nacked.find(g);
        // Each shard has its own timer, so a newly noticed gap is not held back by an earlier
        // request.
        if (n != f.nacked.end() && now - n->second < config_.nack_interval) continue;
        f.nacked[g] = now;
        ++stats_.nacked_shards;
        // Joins neighbours: missing 4, 5, 6 and 9 become the ranges {4, 3} and {9, 1}.
        if (!ranges.empty() && ranges.back().first + ranges.back().count == g && ranges.back().count < 0xFFFF)
          ++ranges.back().count;
        else
          ranges.push_back({static_cast<std::uint16_t>(g), 1});
      }
    }
    if (ranges.empty()) continue;
    ranges.resize(std::min<std::size_t>(ranges.size(), 255));
    auto& b = builder({std::get<0>(key), std::get<1>(key)});
    if (b.entries() < 255) b.nack(std::get<2>(key), ranges);
  }
  for (const auto& [se, b] : builders) out.push_back(b.build());
}

}  // namespace kova_test::ref_viewer
