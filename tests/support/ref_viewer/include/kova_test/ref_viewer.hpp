// A reference viewer: what a viewer does with the host's media datagrams.
// It reassembles VIDEO frames block by block (rebuilding missing data shards
// from parity with the scalar Reed-Solomon reference), asks for the rest with
// NACKs, judges every frame against its deadline, reports arrivals in
// RATE_FEEDBACK, acknowledges frames and reports lost ones in VIDEO_REPORT,
// and answers PINGs.
//
// Sans-IO like the flow: every call is given the viewer's instant; `poll`
// returns what the viewer sends back at that instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_flow/video_sender.hpp"

namespace kova_test::ref_viewer {

using kova_flow::Duration;
using kova_flow::Instant;
using Bytes = std::vector<std::uint8_t>;

// One RATE_FEEDBACK entry.
struct FeedbackEntry {
  enum class Kind : std::uint8_t { Received, NotReported, Lost };
  Kind kind = Kind::Received;
  std::int64_t delta = 0;  // arrival delta in 250-microsecond units, when received
};

// A RATE_FEEDBACK datagram; each delta takes the shortest entry that holds it.
Bytes build_rate_feedback(std::uint16_t base_sequence, std::uint32_t reference_us, std::uint16_t congestion_mark,
                          std::span<const FeedbackEntry> entries);

// A VIDEO_REPORT datagram, entry by entry.
class ReportBuilder {
 public:
  ReportBuilder(std::uint8_t stream, std::uint32_t epoch);
  struct Range {
    std::uint16_t first;
    std::uint16_t count;
  };
  ReportBuilder& nack(std::uint32_t frame, std::span<const Range> ranges);
  ReportBuilder& loss(std::uint32_t frame);
  ReportBuilder& ltr_ack(std::uint32_t frame);
  ReportBuilder& key_request();
  std::uint8_t entries() const { return count_; }
  Bytes build() const;

 private:
  std::uint8_t stream_;
  std::uint32_t epoch_;
  std::uint8_t count_ = 0;
  Bytes body_;
};

// A frame the viewer finished: complete (with its bytes) or given up.
struct FinishedFrame {
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  std::uint32_t number = 0;
  std::uint32_t stamp = 0;
  bool key = false;
  bool complete = false;
  std::span<const std::uint8_t> bytes;  // the frame when complete; valid during the call
};

struct ViewerConfig {
  Duration feedback_interval = std::chrono::milliseconds(20);
  // A frame counts as on time when it is complete within this of its stamp
  // (the sender puts the capture time in milliseconds into the stamp).
  Duration frame_deadline = std::chrono::milliseconds(400);
  // A missing sequence number is reported lost once this many later ones arrived.
  std::uint32_t reorder_threshold = 3;
  // Wait after a gap before the first NACK, and between NACKs of one shard.
  Duration nack_delay = std::chrono::milliseconds(5);
  Duration nack_interval = std::chrono::milliseconds(60);
  // Checks every completed frame's bytes; a false counts a decode mismatch.
  std::function<bool(std::uint32_t frame, std::span<const std::uint8_t> bytes)> verify;
  // Sees every finished frame, in the order the viewer finished them.
  std::function<void(const FinishedFrame&)> on_frame;
};

struct ViewerStats {
  std::uint64_t datagrams = 0;
  std::uint64_t video_shards = 0;
  std::uint64_t frames_complete = 0;
  std::uint64_t frames_on_time = 0;
  std::uint64_t frames_late = 0;       // completed after their deadline
  std::uint64_t frames_lost = 0;       // given up incomplete
  std::uint64_t repaired_by_parity = 0;  // data shards rebuilt from parity
  std::uint64_t repaired_by_resend = 0;  // data shards that came only as a resend
  std::uint64_t nacked_shards = 0;
  std::uint64_t loss_reports = 0;
  std::uint64_t decode_mismatches = 0;  // rebuilt data that differs from the resent copy
  std::uint64_t key_frames = 0;
};

class Viewer {
 public:
  Viewer(Instant origin, ViewerConfig config = {});

  void on_datagram(std::span<const std::uint8_t> bytes, Instant now);
  // Feedback, reports and pongs due at `now`.
  std::vector<Bytes> poll(Instant now);
  const ViewerStats& stats() const { return stats_; }
  // The next VIDEO_REPORT of the stream asks for a key frame.
  void request_key_frame(std::uint8_t stream, std::uint32_t epoch) { key_requests_.emplace(stream, epoch); }
  // Frames finished (complete or given up) since the last call: (stamp, on time).
  std::vector<std::pair<std::uint32_t, bool>> take_finished() { return std::exchange(finished_, {}); }

 private:
  struct Block {
    std::uint16_t k = 0, m = 0;
    std::vector<std::optional<Bytes>> shards;  // k + m slots, data shards unpadded
    std::vector<bool> resent;
    std::uint32_t have = 0;
    bool done = false;
  };
  struct Frame {
    std::uint32_t stamp = 0;
    std::uint32_t length = 0;
    std::uint16_t L = 0;
    std::uint8_t flags = 0;
    std::vector<Block> blocks;
    bool last_seen = false;
    Instant first_seen{};
    Instant closed_at{};  // when a later frame or the last shard showed up
    bool closed = false;
    std::map<std::uint32_t, Instant> nacked;  // frame-wide index -> last NACK
  };
  using Key = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>;

  std::int64_t clock_us(Instant now) const;
  void on_video(const kova_flow::Video& v, Instant now);
  void try_block(Frame& f, Block& b);
  bool complete(const Frame& f) const;
  void finish(const Key& key, Frame& f, Instant now, bool ok);
  void feedback(Instant now, std::vector<Bytes>& out);
  void reports(Instant now, std::vector<Bytes>& out);

  Instant origin_;
  ViewerConfig config_;
  ViewerStats stats_;
  std::vector<Bytes> pongs_;

  // Arrivals not yet reported: extended sequence -> arrival (viewer us).
  std::map<std::uint64_t, std::int64_t> arrivals_;
  std::optional<std::uint64_t> next_report_;  // lowest sequence not yet reported
  std::optional<std::uint64_t> highest_;
  std::optional<Instant> last_feedback_;

  std::map<Key, Frame> frames_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> newest_frame_;  // (stream, epoch)
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> acked_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> pending_ack_;
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> pending_loss_;
  std::set<std::pair<std::uint8_t, std::uint32_t>> key_requests_;
  std::map<Key, bool> done_;  // finished frames, so late shards are ignored
  std::vector<std::pair<std::uint32_t, bool>> finished_;
};

}  // namespace kova_test::ref_viewer
