// The video half of a session's flow sender: `send_video_frame` decides
// whether an encoded frame goes out at all, cuts it into VIDEO shards in
// blocks of up to 32, adds Reed-Solomon parity per block, keeps the frame for
// NACK service and queues the shards with a deadline; `key_request_scan`
// decides when a stream that is skipping asks the encoder for a key or
// recovery frame; `requeue_shards` puts resent shards back at the front.
//
// Sans-IO: nothing here reads a clock or touches a socket. The flow hands in
// its latest instant and the figures of its rate controller, pacer and path
// budget through `VideoSender::inputs()` before each call; the transmit step
// takes shards from `queue()` and writes their headers with `shard_datagram`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kova_flow/reed_solomon.hpp"
#include "kova_rt/shared_slice.hpp"

namespace kova_flow {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// A frame's coded bytes, shared with wherever they were received into.
using FrameBytes = kova_rt::SharedSlice;

struct FrameFlags {
  static constexpr std::uint8_t KEY = 1;
  static constexpr std::uint8_t LTR = 2;
  static constexpr std::uint8_t RECOVERY = 4;
  static constexpr std::uint8_t REFINE = 8;
  std::uint8_t bits = 0;
  bool has(std::uint8_t f) const { return (bits & f) != 0; }
};

struct EncodedFrame {
  std::optional<std::uint32_t> reference;
  FrameBytes payload;
  std::uint32_t stamp = 0;
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  std::uint8_t stream = 0;
  FrameFlags flags;
  // When the frame was captured, microseconds of the host's monotonic
  // clock; 0 when unknown. Not sent.
  std::uint64_t capture_us = 0;
};

// A view of `length` bytes at `offset` of a shared buffer: frame bytes for
// data shards, a block's parity buffer for parity shards.
struct ShardPayload {
  FrameBytes buffer;
  std::uint32_t offset = 0;
  std::uint16_t length = 0;
  std::span<const std::uint8_t> bytes() const { return {buffer.data() + offset, length}; }
};

struct ShardRecord {
  ShardPayload payload;
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  std::uint32_t reference = 0xFFFFFFFF;
  std::uint32_t frame_length = 0;
  std::uint32_t stamp = 0;
  std::uint16_t zero = 0;
  std::uint16_t shard_index = 0;
  std::uint16_t block_index = 0;
  std::uint16_t block_count = 0;
  std::uint16_t data_shards = 0;
  std::uint16_t parity_shards = 0;
  std::uint16_t shard_length = 0;
  std::uint8_t flags = 0;
  std::uint8_t stream = 0;
  std::uint8_t parity = 0;  // 1: VIDEO_PARITY
  Instant deadline{};
};

// The VIDEO datagram of a record, header included, with sequence 0.
std::vector<std::uint8_t> shard_datagram(const ShardRecord& r);

// The flow's video send queue: FIFO, with payload + 40 bytes per shard.
struct VideoSendQueue {
  std::deque<ShardRecord> shards;
  std::uint64_t queued_bytes = 0;
};

// Puts resent shards at the front of the queue in list order, one per shard
// (the last copy of a repeated one), dropping older queued copies and keeping
// the latest deadline any copy had.
void requeue_shards(VideoSendQueue& queue, std::vector<ShardRecord> records, Instant deadline);

// A frame's header values and per-block parity counts, with the payload.
struct FrameShape {
  std::uint32_t epoch = 0;
  std::uint32_t frame_number = 0;
  std::uint32_t reference = 0xFFFFFFFF;
  std::uint32_t frame_length = 0;
  std::uint32_t stamp = 0;
  std::uint16_t block_count = 0;
  std::uint16_t shard_length = 0;
  std::uint8_t flags = 0;  // datagram flag byte, without 0x40 and 0x10
  std::uint8_t stream = 0;
  std::vector<std::uint8_t> parity_counts;  // one per block
  FrameBytes payload;
};

struct TailFrame {
  FrameShape frame;
  std::optional<Instant> repair_at;
  std::uint32_t attempts = 0;
};

struct RetainedFrame {
  FrameShape frame;
  Instant expiry{};
  // Frame-wide shard number (parity after data) -> last retransmission.
  std::map<std::uint32_t, Instant> last_retransmit;
};

using RetainedKey = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>;  // stream, epoch, frame

struct StreamSendState {
  std::uint32_t epoch = 0;
  std::deque<std::uint32_t> ltr_frames;  // oldest first, at most 32
  std::optional<std::uint32_t> acked_ltr;
  std::optional<std::uint32_t> last_sent;
  // The last KEY or RECOVERY frame sent, and whether it was KEY.
  std::optional<std::uint32_t> key_frame;
  bool key_is_key = false;
  Instant key_sent_at{};
  std::optional<Instant> key_done_at;
  bool key_acked = false;
  bool key_lost = false;
  std::uint32_t attempts = 0;
  std::optional<Instant> skipping_since;
  std::optional<Instant> last_scan_request;
  std::optional<Instant> last_request;
  bool request_pending = false;
  std::optional<TailFrame> tail;
  std::optional<std::uint32_t> highest_acked;
  bool frame_lost = false;
};

struct KeyFrameNeeded {
  std::uint8_t stream = 0;
  friend bool operator==(const KeyFrameNeeded&, const KeyFrameNeeded&) = default;
};
struct RecoveryNeeded {
  std::uint8_t stream = 0;
  std::uint32_t ltr_frame = 0;
  friend bool operator==(const RecoveryNeeded&, const RecoveryNeeded&) = default;
};
struct LtrAcknowledged {
  std::uint8_t stream = 0;
  std::uint32_t frame_number = 0;
  friend bool operator==(const LtrAcknowledged&, const LtrAcknowledged&) = default;
};
struct TargetUpdate {
  std::uint32_t rate = 0;
  std::uint32_t frame_rate = 0;
  friend bool operator==(const TargetUpdate&, const TargetUpdate&) = default;
};
using FlowEvent = std::variant<KeyFrameNeeded, RecoveryNeeded, LtrAcknowledged, TargetUpdate>;

// Entries of the last second and their sum.
struct ByteWindow {
  std::deque<std::pair<Instant, std::uint64_t>> entries;
  std::uint64_t sum = 0;
};
void byte_window_push(ByteWindow& w, Instant now, std::uint64_t bytes);

struct FrameBudgetWindow {
  struct Entry {
    Instant at;
    std::uint64_t frame_bytes;
    double budget_bytes;
  };
  std::deque<Entry> entries;
  std::uint64_t frame_sum = 0;
  double budget_sum = 0;
};

// What the rest of the flow tells the video sender; the flow refreshes it
// before each call. Rates are bit/s unless named bytes.
struct VideoSenderInputs {
  Instant now{};
  Duration rtt{};                       // the flow's RTT
  Duration controller_rtt{std::chrono::milliseconds(1)};
  std::optional<Duration> min_rtt_10s;  // 10-second minimum
  bool priority_mode = false;
  bool repair_enabled = true;           // of the current route
  double rate = 1e6;
  std::optional<double> path_cap;
  std::optional<double> rate_limit;
  double pacer_bytes_per_s = 1e9;
  std::optional<double> path_budget_bytes_per_s;  // set while the path budget is active
  std::optional<double> loss_ratio;               // defined once it has 10 entries
  double random_loss = 0;
  bool app_limited = false;
  std::optional<Instant> last_loss;
  std::optional<Instant> last_feedback;
  struct EncoderTarget {
    double rate = 0;
    double frame_rate = 0;
  };
  std::optional<EncoderTarget> encoder_target;
};

struct VideoSenderCounters {
  std::uint64_t offered_bytes = 0;
  std::uint64_t skipped_frames = 0;
  std::uint64_t purged_shards = 0;
  std::uint64_t key_requests = 0;
};

class VideoSender {
 public:
  static constexpr std::uint64_t kRetainedBytesCap = 33'554'432;
  static constexpr double kCreditCap = 2400;

  VideoSenderInputs& inputs() { return inputs_; }
  const VideoSenderInputs& inputs() const { return inputs_; }
  void set_max_datagram_size(std::size_t size) { max_datagram_ = size; }
  // Set by the encoder target step: the next `count` frames are budgeted
  // `bytes` each instead of rate / frame rate.
  void arm_budget_override(std::uint32_t count, double bytes) {
    override_frames_ = count;
    override_bytes_ = bytes;
  }
  std::uint32_t budget_override_frames() const { return override_frames_; }
  double budget_override_bytes() const { return override_bytes_; }
  // The repair level r0 (a fraction) from the controller's loss figures.
  double repair_level() const;

  void send_video_frame(EncodedFrame frame, Instant deadline);
  void key_request_scan(Instant now);
  // Asks for a key frame (or a recovery frame when the stream has an
  // acknowledged LTR frame and no full key frame is demanded), rate-limited.
  void request_key_frame(std::uint8_t stream, bool full_key, Instant now);
  // After a change of path: every stream that sent a frame the viewer has
  // not acknowledged asks at once for a frame that needs none of them (a
  // recovery frame from its acknowledged LTR frame, else a key frame),
  // unless a request is already out.
  void repair_after_path_change(Instant now);
  // Removes the stream's queued shards of `epoch` from frame `from` on, up
  // to the first shard of a KEY or RECOVERY frame; returns the frames removed.
  std::size_t purge_from(std::uint8_t stream, std::uint32_t epoch, std::uint32_t from);
  // Moves every queued deadline and retained expiry `by` later (a stall).
  void shift_deadlines(Duration by);
  // Forgets retained frames expired at `now`; returns the earliest expiry left.
  std::optional<Instant> expire_retained(Instant now);

  Duration queue_drain_time(std::uint64_t bytes) const;
  Duration budget_drain_time() const;
  std::uint64_t frame_bytes_queued(std::uint8_t stream) const;

  VideoSendQueue& queue() { return queue_; }
  const VideoSendQueue& queue() const { return queue_; }
  std::map<std::uint8_t, StreamSendState>& streams() { return streams_; }
  const std::map<std::uint8_t, StreamSendState>& streams() const { return streams_; }
  const std::map<RetainedKey, RetainedFrame>& retained() const { return retained_; }
  std::map<RetainedKey, RetainedFrame>& retained() { return retained_; }
  std::uint64_t retained_bytes() const { return retained_bytes_; }
  const VideoSenderCounters& counters() const { return counters_; }
  VideoSenderCounters& counters() { return counters_; }
  const ByteWindow& offered_window() const { return offered_window_; }
  ByteWindow& offered_window() { return offered_window_; }
  const FrameBudgetWindow& frame_budget() const { return frame_budget_; }
  double repair_credit() const { return credit_; }
  void set_repair_credit(double c) { credit_ = c; }
  std::vector<FlowEvent> take_events() { return std::exchange(events_, {}); }

 private:
  Instant frame_deadline(Instant given) const;
  double pacing_rate_bps() const;
  bool skip(const EncodedFrame& f, StreamSendState& s, Instant deadline) const;
  void push_frame_budget(const EncodedFrame& f);
  void purge_older(const EncodedFrame& f);

  VideoSenderInputs inputs_;
  std::size_t max_datagram_ = 1200;
  std::uint32_t override_frames_ = 0;
  double override_bytes_ = 0;
  VideoSendQueue queue_;
  std::map<std::uint8_t, StreamSendState> streams_;
  std::map<RetainedKey, RetainedFrame> retained_;
  // The retained frames' expiries, earliest on top (a heap): expiring looks
  // at the due ones only. An entry whose frame went earlier (the byte cap, a
  // resent frame number) stays until its time and is skipped then.
  std::vector<std::pair<Instant, RetainedKey>> retained_expiry_;
  std::uint64_t retained_bytes_ = 0;
  VideoSenderCounters counters_;
  ByteWindow offered_window_;
  FrameBudgetWindow frame_budget_;
  double credit_ = 0;
  RsEncoder encoder_;
  std::vector<std::uint8_t> pad_;  // the short last shard, zero-padded for encoding
  std::vector<FlowEvent> events_;
};

}  // namespace kova_flow
