// The session's data plane: the viewer's datagrams in, the media datagrams
// out.
//
// In: one long-lived reader (`run_datagram_reader`) takes every datagram the
// viewer sends and routes it by kind (`on_datagram`): input batches to the
// `InputPath`, the viewer's voice to the call, feedback to the media flow,
// pings straight back as pongs, unknown kinds that ask for it to the
// unsupported notice; the input acknowledgement goes out when it is due. No
// task per datagram, no hop through the session loop. Out: `send_datagram`
// hands one ready-built datagram to the flow and sends what the flow gives
// back at once; after every event the loop calls `flush`, which sends the
// acknowledgement, the one datagram a full link refused, and the flow's
// datagrams that are due. While the link is full the loop waits on `room`
// instead of polling it.
//
// Every datagram that leaves carries the low 16 bits of the session's 64-bit
// datagram counter: the flow's own when it keeps one, else the session's.
//
// Everything here runs on the session's strand. The reader shares the plane
// (not the session), and the loop detaches the plane from the session when
// it ends, so an aborted reader that still resumes once touches nothing that
// is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"
#include "kova_session/input/input_path.hpp"
#include "kova_session/link/session_link.hpp"
#include "kova_session/media/flow_controller.hpp"

namespace kova_flow {
struct AudioRecord;
}

namespace kova_session {

class VoicePort;

using DatagramCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Microseconds of the session's clock, as PING and PONG carry them.
std::uint64_t session_clock_us(kova_rt::Instant now);

class DataPlane {
 public:
  // `link` is required; `input` may be null. `flow` may be null: a session
  // without a flow sends plainly. `sequence` is the session's counter, used
  // when the flow keeps none.
  DataPlane(kova_rt::Clock& clock, std::shared_ptr<SessionLink> link, std::shared_ptr<InputPath> input,
            std::shared_ptr<FlowController> flow, DatagramCounter sequence);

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

  // One datagram from the viewer, routed by kind.
  void on_datagram(std::span<const std::uint8_t> datagram);
  // One ready-built datagram (sequence 0) to the viewer; `now` is its
  // deadline. A datagram the link refuses is lost.
  void send_datagram(std::vector<std::uint8_t> datagram, kova_rt::Instant now);
  // One encoded audio frame through the flow, then what is due.
  void send_audio(const kova_flow::AudioRecord& record);
  // The flow's rate snapshot for the audio senders; none without a flow or
  // before the flow has one.
  std::optional<kova_flow::RateSnapshot> rate_snapshot() const;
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
  // Forgets the session's input path and routes (the loop has ended).
  void detach();

  const std::shared_ptr<SessionLink>& link() const { return link_; }
  const DatagramCounter& sequence() const { return sequence_; }
  InputPath* input() const { return input_.get(); }

  std::uint64_t received_bytes = 0;
  std::optional<std::vector<std::uint8_t>> held_datagram;
  InputAckState input_ack;

 private:
  void flush_input_ack(kova_rt::Instant now);
  void answer_ping(std::uint32_t ping_id, std::uint64_t ping_sent_us, kova_rt::Instant now);
  void touch(kova_rt::Instant now);
  // False when the link was busy (the datagram is then held).
  bool send_media(std::vector<std::uint8_t> d);

  kova_rt::Clock& clock_;
  std::shared_ptr<SessionLink> link_;
  std::shared_ptr<InputPath> input_;
  std::shared_ptr<FlowController> flow_;
  DatagramCounter sequence_;
  bool flow_stamps_ = false;
};

// Reads the viewer's datagrams into `plane` until the link fails; returns
// why. Runs on the session's strand.
boost::asio::awaitable<LinkFailure> run_datagram_reader(std::shared_ptr<DataPlane> plane);

}  // namespace kova_session
