// The test viewer's video: the host's media datagrams go through the
// reference viewer (reassembly, repair, NACKs, feedback, reports, pongs), each
// completed frame is decoded in order as a real viewer would (a gap or a
// decode error asks for a key frame and skips to it), and each picture's time
// bar gives the latency from the agent's drawing to the decoded picture.
//
// Not thread-safe: one strand drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kova::v1 {
class VideoStreamStart;
}

namespace kova_view {

struct VideoReport {
  std::uint64_t datagrams = 0;
  std::uint64_t frames_decoded = 0;
  std::uint64_t frames_lost = 0;  // given up, skipped over or refused by the decoder
  std::uint64_t key_frames = 0;   // key frames decoded
  std::uint64_t key_requests = 0;
  std::uint64_t repaired_by_parity = 0;
  std::uint64_t repaired_by_resend = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t bars_read = 0;
  std::uint64_t bars_unread = 0;  // decoded pictures without a readable time bar
  double fps = 0;                 // decoded pictures per second, first to last
  // Wall clock at decode minus the bar's time, in milliseconds.
  double latency_p50_ms = 0;
  double latency_p95_ms = 0;
  double latency_max_ms = 0;
  // The longest time between two decoded pictures, in milliseconds.
  double gap_max_ms = 0;
  std::uint32_t width = 0;  // of the last picture
  std::uint32_t height = 0;
  bool png_saved = false;
  // Milliseconds from the end of a forced loss to the next decoded picture.
  std::optional<double> recovery_ms;
  // When the first key frame was decoded (the receiver's clock).
  std::optional<std::chrono::steady_clock::time_point> first_key_at;
  // Bytes of the smallest key frame decoded after the first (one that
  // repaired a loss), and the median bytes of the other frames.
  std::optional<std::uint64_t> repair_key_bytes;
  std::uint64_t frame_bytes_p50 = 0;

  // One line of key=value fields; the latency fields only when a time bar was read.
  std::string line() const;
};

// A decoded picture as it is handed to a window: 8-bit BGRA, rows top to
// bottom, stride width × 4, valid during the call only.
struct DecodedPicture {
  std::uint8_t stream = 0;
  std::span<const std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Wall clock at decode minus the picture's time bar, when it has one.
  std::optional<double> latency_ms;
  // The counters so far (latency percentiles and rate left out).
  const VideoReport* totals = nullptr;
};

struct VideoOptions {
  // Writes the decoded picture of this number (0: the first) as an RGBA PNG.
  std::optional<std::uint64_t> save_frame;
  std::filesystem::path save_png;
  // Drops every datagram of the host that arrives in this window, counted
  // from the first decoded picture (a forced loss).
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> drop_window;
  // Called with every decoded picture, on the receiver's strand.
  std::function<void(const DecodedPicture&)> on_picture;
};

class VideoReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  explicit VideoReceiver(VideoOptions options = {});
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  // The host announced a stream: its codec decides the decoder.
  void on_stream_start(const kova::v1::VideoStreamStart& start);
  void on_datagram(std::span<const std::uint8_t> datagram, Clock::time_point now);
  // What the viewer sends back at `now`: feedback, reports, key requests, pongs.
  std::vector<Bytes> poll(Clock::time_point now);

  VideoReport report() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The picture as 8-bit RGBA, the way a viewer would show it.
bool write_rgba_png(const std::filesystem::path& file, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height);

}  // namespace kova_view
