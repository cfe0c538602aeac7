// The receiving end of one stream: turns screen samples into frames for the
// sink, passes audio on, and reports the stream's own stop once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kova_host_macos/capture/backend.hpp"

namespace kova_host_macos::capture::output {

// More rectangles than this in one sample: the frame has no list.
inline constexpr std::size_t kMaxDirtyRects = 512;

// The dirty list of a sample on a W×H frame; none when the system gave none,
// one is not finite, or there are more than kMaxDirtyRects.
[[nodiscard]] std::optional<std::vector<DirtyRect>> dirty_rects(const std::optional<std::vector<RawDirtyRect>>& raw,
                                                                std::uint32_t width, std::uint32_t height);

// Microseconds of a presentation time; `now_us` when it has none.
[[nodiscard]] std::uint64_t capture_time_us(std::int64_t value, std::int32_t timescale, std::uint64_t now_us);

// The samples of one audio buffer, into `out` (emptied first): only 32-bit
// float formats; channels from the description (0 taken as 1, at most 8); a
// buffer list of 1 to 8 buffers; non-interleaved buffers (as many as
// channels) are interleaved up to the shortest one, otherwise the first
// buffer is taken as it is. The channel count, or none when the buffer is
// skipped.
[[nodiscard]] std::optional<std::uint16_t> audio_samples(const AudioSampleBuffer& buffer, std::vector<float>& out);

class StreamOutput {
 public:
  StreamOutput(std::unique_ptr<StreamSink> sink, std::shared_ptr<FrameCounters> counters, std::uint32_t display,
               bool raw_bgra);

  // On the stream's delivery thread.
  void on_sample(const Sample& sample);
  void on_stop(long code, const std::string& description);

  // No sink call starts after this; one in progress has ended when it returns.
  void disable();

 private:
  // A sink call counts itself in `inside_` and goes ahead only while running;
  // disable() clears running and waits for the count to reach 0. So no lock
  // is held across a sink call (which encodes a frame), and none is taken
  // per frame.
  bool enter();
  void leave();

  std::atomic<std::uint32_t> inside_{0};
  std::mutex mu_;  // `audio_`: one conversion at a time
  std::unique_ptr<StreamSink> sink_;
  std::shared_ptr<FrameCounters> counters_;
  std::uint32_t display_;
  std::atomic<bool> running_{true};
  std::atomic<bool> stop_reported_{false};
  bool raw_bgra_;
  // Reused for every audio buffer.
  std::vector<float> audio_;
};

}  // namespace kova_host_macos::capture::output
