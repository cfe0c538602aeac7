// The capture side of the agent's platform: starting, stopping and steering
// the capture streams of the service's stream keys.
//
// A stream key runs at most one capture. Starting a key retires what ran
// under it; retiring never blocks the caller: the worker join and the stream
// stop run on a detached "kova-capture-stop" thread. Requests for a running
// capture land in its control record and are coalesced there.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kova_agent/platform.hpp"
#include "kova_host_macos/encode/encoder.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host_macos::capture {
class CaptureBackend;
}
namespace kova_host_macos::display {
class DisplayPort;
}

namespace kova_agent::mac_capture {

using ConsoleCheck = std::function<bool()>;

struct CaptureDeps {
  std::shared_ptr<kova_host_macos::capture::CaptureBackend> backend;
  std::shared_ptr<kova_host_macos::display::DisplayPort> displays;
  // Makes each video stream's encoder (the platform layer's `encoder_factory`).
  kova_host_macos::encode::EncoderFactory make_encoder;
  const kova_rt::Clock* clock = nullptr;  // outlives the captures
  ConsoleCheck on_console;                // none: always on the console
  // Raises the calling thread to the user-interactive class (the video
  // worker calls it first); none: nothing to raise.
  std::function<void()> raise_thread;
};

// The capture size for a display of `width`×`height` and the viewer's screen:
// the display (each side at least 2) when it fits or there is no usable
// viewer size, else fitted in proportion, sides even and at least 2.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                                      std::optional<std::pair<std::uint32_t, std::uint32_t>> viewer);

// The requested codecs the encoder can make (H.264, H.265), in order,
// adjacent duplicates removed.
[[nodiscard]] std::vector<std::int32_t> video_codecs(const std::vector<std::int32_t>& requested);

class Captures {
 public:
  explicit Captures(CaptureDeps deps);
  // Retires every capture.
  ~Captures();
  Captures(const Captures&) = delete;
  Captures& operator=(const Captures&) = delete;

  // Blocking: may wait for the capture facility and the encoder.
  CaptureResult start_capture(const StreamConfig& config, std::uint64_t lease, OutgoingSender out);
  void stop_capture(std::uint8_t stream);
  // Retires every capture (a lease ends, the displays are restored).
  void stop_all();
  void request_key_frame(std::uint8_t stream);
  void recover_stream(std::uint8_t stream, std::uint32_t acked_ltr);
  void ack_long_term_ref(std::uint8_t stream, std::uint32_t frame);
  void update_capture(std::uint8_t stream, std::uint32_t bitrate, std::uint32_t frame_rate);
  void set_stream_option(std::uint8_t stream, std::uint8_t low_latency);
  void set_max_size(std::uint8_t stream, std::optional<MaxSize> size);

  // Captures retired and not yet fully stopped (their stop threads still run).
  std::size_t stopping() const;

  // Hands a viewer's control message to the lossless capture of `stream`.
  void screen_control(std::uint8_t stream, const ScreenControlKind& control);

  struct VideoCapture;
  struct LosslessCapture;

 private:
  void signal(std::uint8_t stream, kova_host_macos::encode::FrameRequest request);
  void retire(std::unique_ptr<VideoCapture> capture);
  CaptureResult start_lossless(const StreamConfig& config, std::uint64_t lease, OutgoingSender out);
  // Clears the running flag; the stream stops on a detached "kova-screen-stop".
  void retire_lossless(std::unique_ptr<LosslessCapture> capture);
  std::unique_ptr<LosslessCapture> take_lossless(std::uint8_t stream);

  CaptureDeps deps_;
  std::mutex video_mu_;
  std::map<std::uint8_t, std::unique_ptr<VideoCapture>> video_;
  std::mutex lossless_mu_;
  std::map<std::uint8_t, std::unique_ptr<LosslessCapture>> lossless_;
  std::shared_ptr<std::atomic<std::size_t>> stopping_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kova_agent::mac_capture
