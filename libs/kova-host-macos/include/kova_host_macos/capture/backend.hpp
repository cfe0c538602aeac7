// The system's screen capture facility as the capture streams use it: the
// shareable content, stream creation with a content filter, outputs, start,
// stop and configuration updates. Completions arrive on the backend's own
// threads; samples and stops go to the stream's `StreamOutput` on one serial
// delivery thread per stream.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"

namespace kova_host_macos::capture {

struct ShareableWindow {
  std::uint64_t id = 0;
  std::string bundle_id;  // empty: no owning application
};

struct ShareableContent {
  std::vector<std::uint32_t> displays;
  std::vector<ShareableWindow> windows;
};

struct BackendConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 1;  // minimum frame interval 1/frame_rate s
  PixelBuffer::Format pixel_format = PixelBuffer::Format::Bgra;
  bool shows_cursor = false;
  std::uint32_t queue_depth = 3;
  bool captures_audio = false;
  bool excludes_current_process_audio = true;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channel_count = 2;

  bool operator==(const BackendConfig&) const = default;
};

enum class OutputType { Screen = 0, Audio = 1 };

// A floating-point rectangle as the system reports damage.
struct RawDirtyRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One audio buffer as the system hands it over: the stream description of
// its format and its buffer list (a CMSampleBuffer's audio).
struct AudioSampleBuffer {
  static constexpr std::uint32_t kFormatIsFloat = 0x1;
  static constexpr std::uint32_t kFormatIsNonInterleaved = 0x20;
  // False: the buffer has no format description.
  bool has_format = true;
  std::uint32_t format_flags = 0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t channels_per_frame = 0;
  // The buffer list, one byte string per buffer (empty: a buffer without
  // data); none when the list cannot be had.
  std::optional<std::vector<std::vector<std::uint8_t>>> buffers;
};

// One sample of a stream.
struct Sample {
  int type = 0;  // OutputType, or a type this build does not know
  // Screen: the frame status (0 complete); none when the sample has no info.
  std::optional<long> status;
  std::optional<std::vector<RawDirtyRect>> dirty;
  std::int64_t pts_value = 0;
  std::int32_t pts_timescale = 0;
  std::shared_ptr<const PixelBuffer> image;
  // Audio: the buffer as the system gave it.
  AudioSampleBuffer audio;
};

using Completion = std::function<void(std::optional<std::string> error)>;

class BackendStream {
 public:
  virtual ~BackendStream() = default;
  // An error's description, or none.
  virtual std::optional<std::string> add_output(OutputType type) = 0;
  virtual void start(Completion done) = 0;
  virtual void stop(Completion done) = 0;
  virtual void update_configuration(const BackendConfig& config) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual bool screen_capture_access() = 0;
  virtual void shareable_content(std::function<void(std::expected<ShareableContent, std::string>)> done) = 0;
  // A stream of `display` leaving out `excluded` windows; samples and stops go
  // to `output`.
  virtual std::shared_ptr<BackendStream> create_stream(std::uint32_t display,
                                                       const std::vector<std::uint64_t>& excluded,
                                                       const BackendConfig& config,
                                                       std::shared_ptr<output::StreamOutput> output) = 0;
};

}  // namespace kova_host_macos::capture
