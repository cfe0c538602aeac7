// The flow sender: the `MediaFlow` of a viewer session with Reed-Solomon
// repair, the pacer, the path budget, RTT tracking and tail repair. It owns
// the video sender and refreshes the video sender's inputs from its own state
// before every call into it.
//
// Sans-IO: every operation is given its instant (or uses the latest one seen);
// `poll_transmit` hands out one datagram at a time and `next_wakeup` says when
// to call it again.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova_flow/encoder_target.hpp"
#include "kova_flow/media_flow.hpp"
#include "kova_flow/rate_controller.hpp"
#include "kova_flow/video_sender.hpp"

namespace kova_flow {

// The accounting class of an emitted datagram.
enum class SendClass : std::uint8_t {
  Reserved = 0,
  Other = 1,  // queued datagrams and pings
  Audio = 2,
  Probe = 3,
  VideoData = 4,
  VideoParity = 5,
  Retransmission = 6,
};

struct SentRecord {
  static constexpr std::uint8_t kSent = 0, kReceived = 1, kLost = 2, kGap = 3;
  std::uint8_t state = kSent;
  std::uint32_t kind = 0;  // 1: probe padding
  std::uint32_t cluster = 0;
  Instant send_time{};
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
};

// Token bucket in bytes, refilled lazily from elapsed time.
struct TokenBucket {
  double rate = 0;   // bytes/s
  double cap = 0;    // most tokens held
  double floor = 0;  // most debt
  double tokens = 0;
  Instant last{};
  // Refills up to `now` (never moving `last` back) and returns the balance.
  double refill(Instant now);
  // Refills, then charges `bytes`, keeping at least `floor`.
  void charge(Instant now, double bytes);
  // When the balance turns positive, from `now` on.
  Instant ready_at(Instant now) const;
};

struct ProbeState {
  bool probing = false;
  double rate = 0;
  std::uint32_t packet_count = 0;
  std::size_t padding_size = 0;
  std::uint32_t sent = 0;
  std::uint32_t cluster = 0;
  Instant start{};
};

struct PingState {
  std::optional<Instant> next;
  Duration interval = std::chrono::seconds(1);
  std::uint32_t quick = 8;
  std::uint32_t last_id = 0;
  struct Outstanding {
    std::uint32_t id;
    std::uint64_t sent_us;
  };
  std::deque<Outstanding> outstanding;  // at most 16
};

struct FlowCounters {
  std::uint64_t retransmitted_shards = 0;
  std::uint64_t refused_nack_shards = 0;
  std::uint64_t other_traffic_bytes = 0;
  std::uint64_t account_sent_bytes = 0;
  std::uint64_t class_bytes[7] = {};
  std::uint64_t flow_bytes = 0;
  std::uint64_t total_sent = 0;  // with 26 bytes of overhead per datagram
  std::uint64_t padding_sent = 0;
  std::uint64_t late_audio = 0;
  std::uint64_t tail_repairs = 0;
};

struct AudioStreamCounter {
  std::uint32_t frames = 0;
  std::uint8_t stream = 0;
  std::uint32_t samples = 0;
};

// The debug line the flow logs at most once a second.
std::string flow_log_message(const RateSnapshot& s, const PathStats& p);

class FlowSender final : public MediaFlow {
 public:
  static constexpr double kStartRate = 2'000'000;

  FlowSender(std::size_t max_datagram, Instant now);

  // MediaFlow, in its order.
  void send_video_frame(EncodedFrame frame, Instant deadline) override;
  void send_audio_frame(const AudioFrame& frame, Instant now) override;
  void on_datagram(std::span<const std::uint8_t> datagram, Instant now) override;
  std::optional<OutDatagram> poll_transmit(Instant now, std::uint64_t link_queued) override;
  std::optional<FlowEvent> poll_event() override;
  void set_datagram_limit(std::size_t size) override;
  void set_frame_rate(std::uint32_t fps) override;
  void set_priority_mode(bool on) override;
  void set_rate_limits(bool first_present, std::uint32_t first, bool second_present,
                       std::uint32_t second) override;
  void account_sent(std::uint64_t bytes, Instant now) override;
  std::optional<double> spare_capacity() const override { return spare_capacity_; }
  std::optional<RateSnapshot> snapshot() const override;
  void send_audio_frame_with(const AudioRecord& record, Instant now) override;
  SequenceCounter sequence_counter() const override { return counter_; }
  std::optional<OutDatagram> queue_datagram(OutDatagram datagram, Instant deadline) override;
  void on_path_stats(RouteKind route, const PathStats& stats, std::size_t link_datagram_size,
                     Instant now) override;
  void on_path_change(Instant now) override;
  std::optional<Instant> next_wakeup() const override;
  std::optional<RateSummary> rate_summary() const override;
  std::optional<Duration> snapshot_delay() const override;
  void record_frame(FrameSample sample, Instant at, Instant deadline) override;
  std::optional<PathPressure> path_pressure() const override;

  // The caps in kbit/s: A the viewer's maximum, B the demand of the
  // session's streams (both as `set_rate_limits` gives them), and the
  // congestion window's rate as the other cap that A is combined with.
  void set_caps(bool a_on, double a_kbps, bool b_on, double b_kbps);
  const RateCaps& caps() const { return caps_; }

  // A datagram queued to go ahead of the media, with its size class
  // (`datagram_size_class`) and its deadline.
  struct Queued {
    std::vector<std::uint8_t> bytes;
    Instant deadline;
    std::uint32_t size_class = 0;
  };
  const std::deque<Queued>& queued_datagrams() const { return other_; }
  const FrameRecords& frame_records() const { return frames_; }

  // The instant a stream's tail is next due, when its repair timer is set.
  static std::optional<Instant> tail_deadline(Duration rtt, const StreamSendState& s);

  // State the feedback handling, the encoder target step and tests act on.
  VideoSender& video() { return video_; }
  const VideoSender& video() const { return video_; }
  RateController& controller() { return rate_; }
  const RateController& controller() const { return rate_; }
  TokenBucket& pacer() { return pacer_; }
  const std::optional<TokenBucket>& path_budget() const { return budget_; }
  ProbeState& probe() { return probe_; }
  const PingState& pings() const { return ping_; }
  const std::deque<SentRecord>& history() const { return history_; }
  const FlowCounters& counters() const { return counters_; }
  const ByteWindow& window_all() const { return win_all_; }
  const ByteWindow& window_large() const { return win_large_; }
  const ByteWindow& window_class(SendClass c) const { return c == SendClass::VideoData ? win_class4_ : win_class5_; }
  Instant latest() const { return latest_; }
  // When the last queued audio datagram that was not silence was queued.
  std::optional<Instant> last_audio_time() const { return last_audio_time_; }
  Duration rtt() const { return rtt_; }
  std::size_t max_datagram() const { return max_datagram_; }
  std::optional<double> path_cap() const { return path_cap_; }
  std::optional<double> rate_limit() const { return rate_limit_; }
  bool repair_enabled() const { return repair_enabled_; }
  bool low_rtt() const { return low_rtt_; }
  const EncoderTargetState& encoder_target() const { return target_; }
  // The 10-second minimum of the PONG round-trip samples, oldest first.
  const std::deque<std::pair<Instant, Duration>>& min_rtt_window() const { return min_rtt_window_; }
  bool policer_enabled() const { return policer_enabled_; }
  void set_pacing_active(bool on) { pacing_active_ = on; }
  // The pacer's rate in bytes/s; its bucket holds 5 ms of it and owes at most 20 ms.
  void set_pacer_rate(double bytes_per_s);

 private:
  struct EventEntry {
    std::uint8_t kind;
    std::uint8_t stream;
    std::uint32_t value;
    std::uint32_t value2;
  };
  struct BrokenFrame {
    std::uint32_t epoch;
    std::uint8_t stream;
    std::uint32_t frame_number;
  };

  void advance(Instant now);
  void sync_inputs();
  void sync_controller();
  void collect_events();
  void apply_datagram_size(std::size_t size);
  void note_broken(const ShardRecord& r);
  void handle_broken();
  void queue_audio_datagram(const AudioRecord& record, Instant now);
  void reindex_queue();
  void unindex(const ShardRecord& r);
  bool frame_queued(std::uint8_t stream, std::uint32_t epoch, std::uint32_t frame) const;
  void expire_shards(Instant now);
  void tail_repair(Instant now);
  double capped_rate() const;
  OutDatagram emit_datagram(std::vector<std::uint8_t> datagram, Instant now, SendClass cls,
                               bool probe, std::uint32_t cluster);
  void log_line(const PathStats& stats, Instant now);
  // The limits in bit/s out of the caps.
  void apply_caps();

  // Feedback from the viewer.
  void on_rate_feedback(const RateFeedback& fb, Instant now);
  void on_video_report(const VideoReport& report, Instant now);
  void on_pong(const Pong& pong, Instant now);
  // Encoder target, frame rate, probe start and pacer rate; once per transmit call.
  void target_step(Instant now);
  // The transmit step's probe flag and the controller's are one flag.
  void sync_probing() { probe_.probing = probe_.probing && rate_.probing; }

  VideoSender video_;
  RateController rate_;
  std::size_t max_datagram_;
  std::optional<std::size_t> viewer_limit_;
  std::optional<double> path_cap_;
  std::optional<double> rate_limit_;
  std::optional<double> cwnd_rate_;
  std::optional<double> first_limit_;
  std::optional<double> second_limit_;
  RateCaps caps_;
  FrameRecords frames_;
  std::optional<double> spare_capacity_;
  Instant origin_;
  Instant latest_;
  std::optional<Instant> last_poll_;
  Duration rtt_ = std::chrono::milliseconds(100);
  std::optional<Duration> pong_rtt_;
  std::deque<std::pair<Instant, Duration>> min_rtt_window_;
  PingState ping_;
  ProbeState probe_;
  std::deque<Queued> other_;
  std::deque<Queued> audio_;
  std::optional<Instant> last_audio_time_;
  std::vector<BrokenFrame> broken_;
  std::deque<SentRecord> history_;
  std::optional<Instant> first_send_since_feedback_;
  std::optional<Instant> last_late_audio_;
  TokenBucket pacer_;
  std::optional<TokenBucket> budget_;
  std::optional<std::uint64_t> capacity_;
  ByteWindow win_all_, win_small_, win_large_, win_class4_, win_class5_, win_external_, win_other_;
  FlowCounters counters_;
  std::vector<AudioStreamCounter> audio_counters_;
  bool repair_enabled_ = true;
  bool priority_mode_ = false;
  bool low_rtt_ = false;
  bool policer_enabled_ = false;
  bool pacing_active_ = false;
  std::uint32_t frame_rate_ = 60;
  std::deque<EventEntry> events_;
  SequenceCounter counter_;
  std::optional<RouteKind> route_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prev_sample_;  // sent_bytes, departed
  // Bulk bytes handed the link that its sent bytes have not shown yet.
  std::uint64_t prev_yielding_ = 0;
  std::uint64_t yielding_unseen_ = 0;
  std::optional<Instant> last_log_;
  // The viewer's RATE_FEEDBACK clock extended to 64 bits; forgotten on a route change.
  std::optional<std::int64_t> feedback_ref_us_;
  EncoderTargetState target_;

  // Shards queued per frame and a lower bound of the queued deadlines, so the
  // per-call expiry and "still queued" tests need not walk the whole queue.
  std::map<RetainedKey, std::uint32_t> queued_frames_;
  std::optional<Instant> earliest_deadline_;
  std::optional<Instant> earliest_expiry_;
};

}  // namespace kova_flow
