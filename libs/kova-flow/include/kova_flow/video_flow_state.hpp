// Small parts of the video flow's state that the session drives through its
// flow: the per-stream frame records that number each encoded frame and feed
// the rate controller's frame history, the size class a queued datagram is
// filed under, the rate caps, and the short form of the rate snapshot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "kova_flow/video_sender.hpp"

namespace kova_flow {

// One encoded frame as the session records it with its flow.
struct FrameSample {
  std::uint8_t key = 0;          // the frame's stream
  std::uint8_t units = 0;        // the frame's length in milliseconds
  std::uint8_t flags = 0;        // `FrameFlags` bits
  std::uint32_t bytes = 0;       // coded size
  std::uint64_t capture_us = 0;  // capture instant, host monotonic microseconds; 0 unknown
  // [0]: milliseconds from capture to the flow (0 when the capture instant is
  // unknown); the others are 0.
  std::array<float, 4> figures{};
  // Set by `FrameRecords::record`: the frames of the stream recorded before
  // this one and their length in 48 kHz ticks (both wrap).
  std::uint32_t count = 0;
  std::uint32_t total = 0;
};

// Per-stream frame counts and lengths, at most one entry per stream, in the
// order the streams were first recorded.
class FrameRecords {
 public:
  struct Entry {
    std::uint32_t count = 0;
    std::uint8_t key = 0;
    std::uint32_t total = 0;
  };

  // Gives `sample` its stream's count and total so far (0 and 0 for a new
  // stream), then counts it: one frame more, 48 ticks per millisecond of it.
  void record(FrameSample& sample);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The frames recorded over the last second, oldest first, each with the
// instant it reached the flow and the deadline it was sent by.
class RateHistory {
 public:
  static constexpr std::size_t kMaxEntries = 1'024;

  struct Entry {
    FrameSample sample;
    Instant at;
    Instant deadline;
  };

  // Appends one frame; entries more than a second older than `at` go, and
  // never more than `kMaxEntries` stay.
  void push(const FrameSample& sample, Instant at, Instant deadline);
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

// The size class a queued datagram of `length` bytes is filed under:
// 4 min(7, s) + 1, where s is the position of the highest set bit of
// (`length` rounded down to a multiple of 1,024, with bit 9 set) minus 9.
// Below 1,024 bytes 1, 1,024 to 2,047 bytes 5, from 65,536 bytes on 29.
std::uint32_t datagram_size_class(std::size_t length);

// A rate cap in kbit/s and whether it holds.
struct RateCap {
  bool on = false;
  double kbps = 0;
};

// The flow's caps: A (the viewer's maximum), B (the demand of the session's
// streams), the other cap the flow itself keeps (the congestion window's
// rate), and the effective cap, A within the other one.
struct RateCaps {
  RateCap a;
  RateCap b;
  RateCap other;
  RateCap effective;

  // A cap holds when it is on and its value is not 0.
  void set(bool a_on, double a_kbps, bool b_on, double b_kbps);
  void set_other(std::optional<double> kbps);

 private:
  void combine();
};

// Two figures of the rate snapshot: every byte the flow sent, and the frame
// rate it last published to the encoders (0 before it published any).
struct ShortSnapshot {
  std::uint64_t flow_sent = 0;
  std::uint32_t frame_rate = 0;
};

}  // namespace kova_flow
