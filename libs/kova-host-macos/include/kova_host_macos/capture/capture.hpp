// Screen capture streams: one stream per use, for one display at a given
// size, frame rate, pixel format and audio setting. Frames, audio and the
// stream's own stop reach the user through its `StreamSink`.
//
// The system facility behind it is the `CaptureBackend` (capture/backend.hpp);
// the stream's sample handling lives in capture/output.hpp. Linux stand-in:
// XShm grabs of the root window with XDamage dirty rectangles
// (linux/x11_capture.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova_host_macos/display.hpp"
#include "kova_host_macos/platform_error.hpp"

namespace kova_host_macos::capture {

// A picture the stream owns: BGRA, 4 bytes a pixel, rows `bytes_per_row` apart.
struct PixelBuffer {
  enum class Format { Bgra, Yuv420 };
  Format format = Format::Bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::vector<std::uint8_t> bytes;
};

// Pixels lent for the duration of `on_frame`.
struct RawPixels {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;  // height × bytes per row
  std::uint32_t bytes_per_row = 0;
};

struct DirtyRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DirtyRect&) const = default;
};

// One screen frame as handed to `on_frame`.
struct CapturedFrame {
  std::uint64_t capture_us = 0;
  std::variant<RawPixels, std::shared_ptr<const PixelBuffer>> pixels;
  // None when the system gave no usable list: the whole frame counts as changed.
  std::optional<std::vector<DirtyRect>> dirty;
  std::uint32_t display = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where a stream delivers its output. Called on the stream's delivery thread,
// never two calls at once.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void on_frame(const CapturedFrame& frame) = 0;
  // Interleaved samples: `count` floats of `channels` channels.
  virtual void on_audio(const float* samples, std::size_t count, std::uint16_t channels, std::uint64_t capture_us) = 0;
  // The stream stopped by itself; an error back means the news went nowhere.
  virtual std::expected<void, MacError> on_stopped(const MacError& error) = 0;
};

struct CaptureConfig {
  std::uint32_t fit = 1;  // non-zero: the maximum size below is fitted into
  std::uint32_t max_width = 0;  // 0: no maximum
  std::uint32_t max_height = 0;
  std::uint32_t display = 0;
  std::uint32_t frame_rate = 30;
  bool shows_cursor = false;
  bool captures_audio = false;
  bool video = false;
};

// Frames delivered and skipped; shared with the video worker, read without a lock.
struct FrameCounters {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> skipped{0};
};

class CaptureBackend;
class BackendStream;
struct BackendConfig;
namespace output {
class StreamOutput;
}

// The live settings of a running stream; updates go to the system only when
// a value changes, and not at all once the stream is stopped.
class StreamControl {
 public:
  StreamControl(std::shared_ptr<BackendStream> stream, const BackendConfig& config);
  ~StreamControl();

  void set_frame_rate(std::uint32_t rate);
  // True when the size changed.
  bool set_size(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t frame_rate() const;
  std::uint64_t update_count() const;

 private:
  friend void stop_stream(class CaptureStream& handle);
  mutable std::mutex mu_;
  std::shared_ptr<BackendStream> stream_;
  std::unique_ptr<BackendConfig> config_;
  std::uint64_t updates_ = 0;
  bool live_ = true;
};

// The handle of one capture, owned by its user. Dropping it stops the stream.
class CaptureStream {
 public:
  CaptureStream(std::shared_ptr<CaptureBackend> backend, std::shared_ptr<display::DisplayPort> displays,
                std::vector<std::string> exclusion, std::uint32_t queue_depth, bool full_colour);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  bool running() const { return stream_ != nullptr; }
  // Present while running.
  const std::shared_ptr<StreamControl>& control() const { return control_; }
  const std::shared_ptr<FrameCounters>& counters() const { return counters_; }

  // How long a system completion is waited for (5 s; tests shorten it).
  std::chrono::milliseconds completion_wait{5000};

 private:
  friend std::expected<void, MacError> start_stream(CaptureStream&, const CaptureConfig&, std::unique_ptr<StreamSink>);
  friend void stop_stream(CaptureStream&);

  std::shared_ptr<CaptureBackend> backend_;
  std::shared_ptr<display::DisplayPort> displays_;
  std::vector<std::string> exclusion_;
  std::uint32_t queue_depth_;
  bool full_colour_;
  std::shared_ptr<BackendStream> stream_;
  std::shared_ptr<output::StreamOutput> output_;
  std::shared_ptr<StreamControl> control_;
  std::shared_ptr<FrameCounters> counters_;
};

// Starts a stream on a handle (a running one is stopped first). On failure
// the sink is dropped.
[[nodiscard]] std::expected<void, MacError> start_stream(CaptureStream& handle, const CaptureConfig& config,
                                                         std::unique_ptr<StreamSink> sink);
// Stops and releases the running stream, if any; after it returns no sink
// call runs. Never fails.
void stop_stream(CaptureStream& handle);

// The capture size for a display of W×H under `config` (each side at least 2;
// fitted into the maximum when the config asks for it).
struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
[[nodiscard]] Size capture_size(std::uint32_t display_width, std::uint32_t display_height, const CaptureConfig& config);

}  // namespace kova_host_macos::capture
