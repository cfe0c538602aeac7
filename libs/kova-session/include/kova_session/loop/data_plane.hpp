// The session's data plane: the viewer's datagrams in, the media datagrams
// out.
//
// In: one long-lived reader (`run_datagram_reader`) takes every datagram the
// viewer sends, hands it to the `InputPath` and sends the input
// acknowledgement when it is due; no task per datagram, no hop through the
// session loop. Out: after every event the loop calls `flush`, which sends
// the acknowledgement, the one datagram a full link refused, and the flow
// controller's datagrams that are due. While the link is full the loop waits
// on `room` instead of polling it.
//
// Everything here runs on the session's strand. The reader shares the plane
// (not the session), so an aborted reader that still resumes once touches
// nothing that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/clock.hpp"
#include "kova_session/media/flow_controller.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

class InputPath;

// What the input path keeps for the acknowledgement of the viewer's input.
struct InputAckState {
  bool pending = false;
  std::uint32_t epoch = 0;
  std::uint32_t first = 0;   // copied unchanged from the input path
  std::uint32_t second = 0;  // copied unchanged from the input path
  std::optional<kova_rt::Instant> arrival;    // of the acknowledged batch
  std::optional<kova_rt::Instant> last_sent;  // of the last acknowledgement
};

inline constexpr kova_rt::Duration kAckInterval = std::chrono::milliseconds(5);

// The sequence counter goes into bytes 2-3 of every datagram but rate
// feedback (kind 6) and kind 127.
void stamp_datagram(std::vector<std::uint8_t>& datagram, std::atomic<std::uint16_t>& sequence);

class DataPlane {
 public:
  // `link` is required; `input` and `flow` may be null. `sequence` is shared
  // with the senders that stamp their own datagrams (audio, cursor).
  DataPlane(kova_rt::Clock& clock, std::shared_ptr<SessionLink> link, std::shared_ptr<InputPath> input,
            std::shared_ptr<FlowController> flow, std::shared_ptr<std::atomic<std::uint16_t>> sequence);

  // One datagram from the viewer: input, then its acknowledgement when due.
  void on_datagram(std::span<const std::uint8_t> datagram);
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

  const std::shared_ptr<SessionLink>& link() const { return link_; }

  std::uint64_t received_bytes = 0;
  std::optional<std::vector<std::uint8_t>> held_datagram;
  InputAckState input_ack;

 private:
  void flush_input_ack(kova_rt::Instant now);
  // False when the link was busy (the datagram is then held).
  bool send_media(std::vector<std::uint8_t> d);

  kova_rt::Clock& clock_;
  std::shared_ptr<SessionLink> link_;
  std::shared_ptr<InputPath> input_;
  std::shared_ptr<FlowController> flow_;
  std::shared_ptr<std::atomic<std::uint16_t>> sequence_;
};

// Reads the viewer's datagrams into `plane` until the link fails; returns
// why. Runs on the session's strand.
boost::asio::awaitable<LinkFailure> run_datagram_reader(std::shared_ptr<DataPlane> plane);

}  // namespace kova_session
