// The video pipeline's view of its encoder.
//
// A video capture owns one encoder and calls it only under the pipeline's
// lock: configure at start, then one `encode_frame` per frame, with the
// viewer's controls (target, low latency, acknowledged long-term references)
// applied between frames. The production encoder sits behind this seam
// (encoder_adapter.hpp); tests script their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova_agent/errors.hpp"
#include "kova_agent/ipc_types.hpp"
#include "kova_host_macos/capture.hpp"

namespace kova_host_macos::encode {
class EncoderBackend;
}
namespace kova_rt {
class Clock;
}

namespace kova_agent::mac_capture {

// What the viewer asked of the next frame.
enum class RequestKind : std::int32_t { Normal = 0, Key = 1, RecoverFrom = 2 };

struct FrameRequest {
  RequestKind kind = RequestKind::Normal;
  std::uint32_t acked_ltr = 0;  // RecoverFrom only
  friend bool operator==(const FrameRequest&, const FrameRequest&) = default;
};

// "Normal", "Key" or "RecoverFrom { acked_ltr: n }", as log lines show it.
std::string debug_form(const FrameRequest& request);

struct EncoderConfig {
  std::int32_t codec = 0;  // kova.v1 Codec
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bit/s
  bool low_latency = false;
  bool ltr = false;
};

struct EncoderInfo {
  std::string description;
  std::int32_t codec = 0;
  bool hardware = false;
  bool ltr = false;
};

// The format the encoder announces once a session is accepted.
struct VideoFormat {
  std::int32_t codec = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool chroma_444 = false;
  std::uint32_t bit_depth = 8;
  bool full_range = false;
  bool hardware = false;
  std::optional<std::string> profile;
  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

// A frame to encode: the capture's own picture, or BGRA bytes lent for the call.
struct EncoderFrame {
  std::uint64_t capture_us = 0;
  std::variant<kova_host_macos::capture::RawPixels, std::shared_ptr<const kova_host_macos::capture::PixelBuffer>>
      pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct EncodedFrame {
  std::uint32_t reference_kind = 0;  // 0 key frame, 1 predicted
  std::uint32_t reference = 0;
  Bytes data;  // Annex B
  std::uint64_t capture_us = 0;
  std::uint32_t frame_number = 0;
  std::uint8_t flags = 0;  // FrameFlags
};

// Dropped by the encoder or timed out; the encoder's counters tell which.
struct NoFrame {};

using EncodeOutcome = std::variant<EncodedFrame, NoFrame, MacError>;

// The live session, as statistics and the bitrate floor read it.
struct SessionInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool low_latency = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Checks and stores the configuration and builds the first session.
  [[nodiscard]] virtual std::expected<EncoderInfo, MacError> configure(const EncoderConfig& config) = 0;
  // The announced format; none before a session was accepted.
  [[nodiscard]] virtual std::optional<VideoFormat> format() const = 0;
  virtual void set_target(std::uint32_t bitrate, std::uint32_t fps) = 0;
  virtual void set_low_latency(bool on) = 0;
  virtual void acknowledge_ltr(std::uint32_t frame) = 0;
  // Encodes one frame; blocks for at most the encoder's output wait.
  [[nodiscard]] virtual EncodeOutcome encode_frame(const EncoderFrame& frame, FrameRequest request) = 0;

  // Running totals.
  [[nodiscard]] virtual std::uint64_t timeouts() const = 0;
  // Sessions rebuilt after the system stopped answering plus sessions renewed after drops.
  [[nodiscard]] virtual std::uint64_t rebuilds() const = 0;
  [[nodiscard]] virtual std::uint64_t forced_keys() const = 0;
  // None without a live session.
  [[nodiscard]] virtual std::optional<SessionInfo> session() const = 0;
  // The target frame rate in force.
  [[nodiscard]] virtual std::uint32_t frame_rate() const = 0;
};

// Makes an encoder for a stream: the codecs the viewer decodes, its highest
// bit depth and whether it asked for 4:4:4.
using EncoderFactory = std::function<std::unique_ptr<VideoEncoder>(const std::vector<std::int32_t>& codecs,
                                                                   std::uint32_t max_bit_depth, bool prefer_444)>;

// The platform layer's encoder over `backend`; `clock` (none: the steady
// clock) times its drop and renewal rules and must outlive the encoders.
EncoderFactory encoder_factory(std::shared_ptr<kova_host_macos::encode::EncoderBackend> backend,
                               const kova_rt::Clock* clock);

}  // namespace kova_agent::mac_capture
