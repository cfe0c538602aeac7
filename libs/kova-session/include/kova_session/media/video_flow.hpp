// The session's video flow state that the media transport drives through its
// interface: per-key frame accounting for the rate history, the outgoing
// datagram queue with its size classes, and the rate caps. Also the video
// report hook, which turns a viewer's report into a key-frame request.
//
// The frame sender, the rate controller and its history are the media
// transport's; they come in through VideoFlowParts.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kova_flow/datagram.hpp"
#include "kova_flow/video_sender.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/media/flow_trace.hpp"

namespace kova_session {

// One rate sample of an encoded frame. `count` and `total` are filled by
// VideoFlow::record_frame from the frame table of the sample's key.
struct RateSample {
  std::uint8_t key = 0;
  std::uint8_t units = 0;
  std::uint8_t flags = 0;
  std::uint32_t value32 = 0;
  std::uint64_t value64 = 0;
  std::array<double, 4> values{};
  std::uint32_t count = 0;  // frames of this key before this one
  std::uint32_t total = 0;  // their accounted size (48 per unit)
};

class VideoFlowParts {
 public:
  virtual ~VideoFlowParts() = default;
  // Sends one encoded frame as fragments with repair data.
  virtual void send_video_frame(kova_flow::EncodedFrame frame) = 0;
  virtual RateSnapshot rate_snapshot() const = 0;
  virtual void push_rate_sample(const RateSample& sample, kova_rt::Instant first, kova_rt::Instant second) = 0;
};

// A datagram waiting in the flow's outgoing queue.
struct QueuedDatagram {
  std::vector<std::uint8_t> payload;
  std::uint64_t size_class = 0;
  std::uint64_t value = 0;
  std::uint32_t extra = 0;
};

// 1 below 1,024 bytes, then 4 more per doubling, 29 from 65,536 bytes.
std::uint64_t datagram_size_class(std::size_t length);

// A rate cap in kbit/s; none when the cap is off.
using RateCap = std::optional<double>;

// The short form of the rate snapshot the logs carry.
struct RateShort {
  std::uint64_t sent = 0;         // the controller's sent counter
  std::uint32_t target_kbps = 0;  // target rate, whole kbit/s
  friend bool operator==(const RateShort&, const RateShort&) = default;
};

class VideoFlow {
 public:
  explicit VideoFlow(std::shared_ptr<VideoFlowParts> parts) : parts_(std::move(parts)) {}

  void send_frame(kova_flow::EncodedFrame frame) { parts_->send_video_frame(std::move(frame)); }
  // Stamps the sample with its key's count and total so far, counts the
  // frame, and pushes the sample into the rate history.
  void record_frame(RateSample sample, kova_rt::Instant first, kova_rt::Instant second);
  void queue_datagram(std::span<const std::uint8_t> payload, std::uint64_t value, std::uint32_t extra);
  RateSnapshot snapshot() const { return parts_->rate_snapshot(); }
  RateShort snapshot_short() const;
  // A cap is on only with its flag set and a rate other than 0.
  void set_caps(bool a_on, std::uint32_t a_kbps, bool b_on, std::uint32_t b_kbps);
  // The transport's own cap (its link limit), which the effective cap
  // combines with.
  void set_other_cap(RateCap kbps);

  RateCap cap_a() const { return cap_a_; }
  RateCap cap_b() const { return cap_b_; }
  RateCap effective_cap() const { return effective_; }
  std::deque<QueuedDatagram>& datagrams() { return datagrams_; }

 private:
  struct FrameCount {
    std::uint32_t count = 0;
    std::uint8_t key = 0;
    std::uint32_t total = 0;
  };
  void update_effective();

  std::shared_ptr<VideoFlowParts> parts_;
  std::vector<FrameCount> frames_;  // at most one per key, in order of first use
  std::deque<QueuedDatagram> datagrams_;
  RateCap cap_a_;
  RateCap cap_b_;
  RateCap effective_;
  RateCap other_;
};

// A request the video pass hands on to the encoders.
struct PendingVideoRequest {
  std::uint8_t kind = 0;  // 0: key frame
  std::uint8_t stream = 0;
  friend bool operator==(const PendingVideoRequest&, const PendingVideoRequest&) = default;
};
inline constexpr std::uint8_t kKeyFrameRequest = 0;

// Examines the viewer's video reports: a report asking for a key frame (a
// loss or key-request entry) queues one key-frame request for its stream,
// unless one is already waiting. Malformed reports are ignored whole.
class VideoReportHook {
 public:
  void on_video_report(const kova_flow::Datagram& datagram);
  std::deque<PendingVideoRequest>& pending() { return pending_; }

 private:
  std::deque<PendingVideoRequest> pending_;
};

}  // namespace kova_session
