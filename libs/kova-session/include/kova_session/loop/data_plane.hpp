// The session's data plane: the viewer's datagrams in, the media datagrams
// out, and the session's media flow (a kova_flow::MediaFlow) that paces them.
//
// In: the plane is the link's datagram sink (`attach`): the link hands it
// every datagram the viewer sends as the connection reads it out of its
// packet, on the strand they share, and `on_datagram` routes it by kind:
// input batches to the `InputPath`, the viewer's voice to the call, feedback
// to the media flow, pings straight back as pongs, unknown kinds that ask
// for it to the unsupported notice; the input acknowledgement goes out when
// it is due. No task, no queue, no hop: the bytes are the packet's own,
// lent for the call. Out: `send_datagram`
// hands one ready-built datagram to the flow and sends what the flow gives
// back at once; after every event the loop calls `flush`, which sends the
// acknowledgement, the one datagram a full link refused, and the flow's
// datagrams that are due, each moved into the link as the flow built it.
// While the link is full the loop waits on `room` instead of polling it.
//
// The flow is the session's: the loop feeds it encoded frames, the link's
// figures on every tick and the stream writers' bytes, and takes its encoder
// events; the display and settings code set its limits directly.
//
// Every datagram that leaves carries the low 16 bits of the session's 64-bit
// datagram counter: the flow's own when it keeps one, else the session's.
// A datagram the link refuses for good (or, on the direct path, while it is
// full) is lost; the plane counts it, and the flow trace shows the count
// with the link's losses.
//
// Everything here runs on the session's strand, which is the link's; the
// entry points assert it. The loop detaches the plane when it ends, which
// takes it off the link (datagrams then queue for whoever lingers) and
// forgets the session's routes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_flow/media_flow.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/input/input_path.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

class FlowTrace;
class VoicePort;

using DatagramCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Microseconds of the session's clock, as PING and PONG carry them.
std::uint64_t session_clock_us(kova_rt::Instant now);

// The flow's figures for the host statistics.
struct FlowStats {
  std::uint32_t fps_limit = 0;      // 0: the flow sets no frame-rate limit
  std::uint32_t limiter_state = 0;  // 0 none, 1 budget, above 1 governor
  std::uint32_t target_kbps = 0;
  float loss_pct = 0;
};

// `flow`, or when it is null a pass-through flow sized to the link's largest
// datagram (1200 bytes without a link or a size).
std::shared_ptr<kova_flow::MediaFlow> flow_or_pass(std::shared_ptr<kova_flow::MediaFlow> flow,
                                                   const std::shared_ptr<SessionLink>& link);

class DataPlane {
 public:
  // `link` is required; `input` may be null. `flow` may be null: the plane
  // then sends through a pass-through flow sized to the link. `sequence` is
  // the session's counter, used when the flow keeps none.
  DataPlane(kova_rt::Clock& clock, kova_rt::Strand strand, std::shared_ptr<SessionLink> link,
            std::shared_ptr<InputPath> input, std::shared_ptr<kova_flow::MediaFlow> flow, DatagramCounter sequence);
  ~DataPlane();

  // Where received datagrams reach the rest of the session. Set by the loop,
  // cleared by `detach`.
  struct Routes {
    std::function<void(kova_rt::Instant now)> touch;  // session activity
    // An unknown datagram kind that asks to be answered.
    std::function<void(std::uint32_t kind, kova_rt::Instant now)> unsupported;
    // The voice call; its audio is taken only while `microphone` is allowed.
    std::shared_ptr<VoicePort> voice;
    bool microphone = false;
  };
  Routes routes;

  // --- the viewer's datagrams ---------------------------------------------
  // One datagram from the viewer, routed by kind.
  void on_datagram(std::span<const std::uint8_t> datagram);

  // --- what leaves --------------------------------------------------------
  // One ready-built datagram (sequence 0) to the viewer; `now` is its
  // deadline. Whatever the flow does not queue goes to the link at once.
  void send_datagram(std::vector<std::uint8_t> datagram, kova_rt::Instant now);
  // One encoded audio frame through the flow, then what is due.
  void send_audio(const kova_flow::AudioRecord& record);
  // One encoded video frame of a display stream, to be sent by `deadline`:
  // recorded with the flow, then handed to it.
  void send_video_frame(kova_flow::EncodedFrame frame, const kova_flow::FrameSample& sample, kova_rt::Instant deadline);
  // Sends what is due now: the acknowledgement, the held datagram, then the
  // flow's due datagrams until the link is full.
  void flush();
  // True while a datagram waits for room on the link.
  bool link_full() const { return held_datagram.has_value(); }
  // The flow's next deadline; none while the link is full (room comes first)
  // or nothing waits.
  std::optional<kova_rt::Instant> next_deadline() const;
  // Returns once the link has room for the held datagram.
  boost::asio::awaitable<void> room();

  // --- the flow -----------------------------------------------------------
  // What the flow asks of the encoders, oldest first; none once drained.
  std::optional<kova_flow::FlowEvent> poll_event() { return flow_->poll_event(); }
  // The tick's figures of the link: the flow's path statistics, then a row
  // of the flow trace when one is attached. The link's yielding bytes (the
  // downloads', which yield to the media by their own share) are given to
  // the flow apart from the rest of its traffic.
  void on_tick(const LinkRoute& route, const LinkStats& stats, std::size_t max_datagram, kova_rt::Instant now);
  // The link's route changed: the flow repairs what the old path lost.
  void on_route_change(kova_rt::Instant now) { flow_->on_path_change(now); }
  // Bytes the session's stream writers sent since the last report.
  void on_acked(std::uint64_t bytes, kova_rt::Instant now) { flow_->account_sent(bytes, now); }
  FlowStats stats() const;
  // The flow's statistics for the audio senders and the host statistics;
  // none before the flow has any.
  std::optional<kova_flow::RateSnapshot> rate_snapshot() const { return flow_->snapshot(); }
  // The flow trace the plane writes a row to on every tick; may be null.
  void set_trace(std::unique_ptr<FlowTrace> trace);
  const std::shared_ptr<kova_flow::MediaFlow>& flow() const { return flow_; }

  // Takes the viewer's datagrams from the link from now on.
  void attach();
  // Leaves the link and forgets the session's input path and routes (the
  // loop has ended).
  void detach();
  // The viewer came back over another link and a new session numbers its
  // datagrams on from this one's: nothing more is numbered or sent here,
  // and what the flow and the link hold stays unsent.
  void silence();
  bool silenced() const { return silenced_; }

  const std::shared_ptr<SessionLink>& link() const { return link_; }
  const DatagramCounter& sequence() const { return sequence_; }
  InputPath* input() const { return input_.get(); }
  // Datagrams the link refused and the plane had to drop.
  std::uint64_t dropped() const { return dropped_; }

  std::uint64_t received_bytes = 0;
  std::optional<std::vector<std::uint8_t>> held_datagram;
  InputAckState input_ack;

 private:
  void flush_input_ack(kova_rt::Instant now);
  void answer_ping(std::uint32_t ping_id, std::uint64_t ping_sent_us, kova_rt::Instant now);
  void touch(kova_rt::Instant now);
  // False when the link was busy (the datagram is then held).
  bool send_media(std::vector<std::uint8_t>&& d);

  kova_rt::Clock& clock_;
  kova_rt::Strand strand_;
  std::shared_ptr<SessionLink> link_;
  std::shared_ptr<InputPath> input_;
  std::shared_ptr<kova_flow::MediaFlow> flow_;
  DatagramCounter sequence_;
  std::unique_ptr<FlowTrace> trace_;
  bool flow_stamps_ = false;
  // The link's unsent datagram bytes as of the last tick.
  std::uint64_t link_queued_ = 0;
  std::uint64_t dropped_ = 0;
  bool attached_ = false;
  bool silenced_ = false;
};

}  // namespace kova_session
