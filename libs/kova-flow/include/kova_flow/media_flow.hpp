// The per-session media transport interface. The session core owns one
// `MediaFlow` and calls it from its task only; the flow does no I/O: the
// caller sends what `poll_transmit` returns, feeds every datagram from the
// viewer into `on_datagram` and sleeps until `next_wakeup`.
//
// Two implementations: `FlowSender` (repair, pacing, path budget) and
// `PassFlow` (plain datagrams, no pacing). The order of the operations below
// is part of the interface; keep it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_flow/rate_snapshot.hpp"
#include "kova_flow/video_flow_state.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/route_kind.hpp"

namespace kova_flow {

// A datagram ready to send, handed over whole: the caller moves it into the
// link.
using OutDatagram = std::vector<std::uint8_t>;
using SequenceCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct AudioFrame {
  SharedBytes payload;
  std::uint32_t stamp = 0;
  std::uint32_t epoch = 0;
  std::uint8_t stream = 0;
  std::uint8_t frame_ms = 0;
  bool silent = false;  // a silent frame carries no payload
};

// An audio record whose counters and redundancy blocks the caller keeps.
struct AudioRecord {
  std::uint8_t flags = 0;
  AudioFields fields;
  std::span<const std::uint8_t> payload;  // borrowed for the call
  std::vector<RedBlock> red;              // up to two
};

using RouteKind = kova_rt::RouteKind;

struct PathStats {
  std::optional<std::uint64_t> capacity;  // bit/s
  Duration rtt{};
  std::uint64_t cwnd = 0;  // bytes, 0 when unknown
  std::uint64_t sent_bytes = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t link_queue = 0;
  // Running total of the bytes of the link's packets that carried the
  // session's bulk streams (file downloads), their framing and their
  // retransmissions included: a part of sent_bytes. They yield to the media
  // by their own share, so the flow takes them for no other traffic:
  // neither its pacer nor its path budget is charged with them, nor does
  // its target make room for them.
  std::uint64_t yielding_bytes = 0;
};

struct RateSummary {
  float loss = 0;
  std::uint32_t target = 0;
};

// What the media measured of its path for the bulk streams beside it: the
// queue its datagrams met, and when its rate control last read congestion.
// Random loss counts for neither; a loss cut is the controller's verdict
// that loss was congestion.
struct PathPressure {
  Instant measured{};  // the feedback the queue delay comes from
  // The queue the latest feedback's datagrams met: their lowest one-way
  // delay over the 10 s minimum.
  Duration queue_delay{};
  std::optional<Instant> last_overuse;
  std::optional<Instant> last_loss_cut;
};

class MediaFlow {
 public:
  virtual ~MediaFlow() = default;

  virtual void send_video_frame(EncodedFrame frame, Instant deadline) = 0;
  virtual void send_audio_frame(const AudioFrame& frame, Instant now) = 0;
  virtual void on_datagram(std::span<const std::uint8_t> datagram, Instant now) = 0;
  virtual std::optional<OutDatagram> poll_transmit(Instant now, std::uint64_t link_queued) = 0;
  virtual std::optional<FlowEvent> poll_event() = 0;
  virtual void set_datagram_limit(std::size_t size) = 0;
  virtual void set_frame_rate(std::uint32_t fps) = 0;
  virtual void set_priority_mode(bool on) = 0;
  virtual void set_rate_limits(bool first_present, std::uint32_t first, bool second_present,
                               std::uint32_t second) = 0;
  virtual void account_sent(std::uint64_t bytes, Instant now) = 0;
  virtual std::optional<double> spare_capacity() const = 0;
  virtual std::optional<RateSnapshot> snapshot() const = 0;
  virtual void send_audio_frame_with(const AudioRecord& record, Instant now) = 0;
  virtual SequenceCounter sequence_counter() const = 0;
  // Returns the datagram when the flow does not queue it (the caller sends it).
  virtual std::optional<OutDatagram> queue_datagram(OutDatagram datagram, Instant deadline) = 0;
  virtual void on_path_stats(RouteKind route, const PathStats& stats, std::size_t link_datagram_size,
                             Instant now) = 0;
  // The link moved to another path (another address of the peer's, or
  // another kind of path): what went out on the old one since the peer last
  // acknowledged it may be lost. A flow without repair ignores it.
  virtual void on_path_change(Instant now) { (void)now; }
  virtual std::optional<Instant> next_wakeup() const = 0;
  virtual std::optional<RateSummary> rate_summary() const = 0;
  virtual std::optional<Duration> snapshot_delay() const = 0;
  // One encoded frame, recorded just before it goes to `send_video_frame`:
  // the flow numbers it within its stream (`count`, `total`) and keeps it in
  // its rate controller's frame history with the instant it came (`at`) and
  // its deadline. A flow without a rate controller keeps nothing.
  virtual void record_frame(FrameSample sample, Instant at, Instant deadline) {
    (void)sample;
    (void)at;
    (void)deadline;
  }

  // The media's reading of its path, once feedback has measured it; none
  // from a flow that hears no feedback.
  virtual std::optional<PathPressure> path_pressure() const { return std::nullopt; }

  // The bytes sent and the published frame rate out of `snapshot`; none
  // when the flow has no snapshot.
  std::optional<ShortSnapshot> snapshot_short() const {
    const auto s = snapshot();
    if (!s) return std::nullopt;
    return ShortSnapshot{s->flow_sent, s->target_frame_rate};
  }
};

}  // namespace kova_flow
