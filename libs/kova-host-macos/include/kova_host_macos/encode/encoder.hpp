// The video encoder of one capture pipeline: the one interface the agent's
// capture pipeline drives (`VideoEncoder`), and its implementation over the
// platform's compression sessions (`Encoder`).
//
// An `Encoder` turns BGRA frames into an H.264 or HEVC Annex B stream
// through a compression session of an `EncoderBackend`. `configure` checks
// the size, chooses codec, hardware, rate-control mode and 4:4:4 rung by a
// fixed attempt ladder (a 4:4:4 rung is proven by a test frame before it is
// trusted) and builds the first session. `encode_frame` submits one frame at
// a time, waits for its output, keeps the long-term-reference bookkeeping
// and renews or rebuilds the session when the backend drops frames, stalls
// or stops answering.
//
// Not thread-safe: the owning pipeline calls every operation under its own
// lock. The backend's output thread touches only the in-flight record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/platform_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_rt {
class Clock;
}

namespace kova_host_macos::encode {

class EncoderBackend;

// The `kova.v1` codec values.
enum class Codec : std::uint8_t { Unspecified = 0, H264 = 1, H265 = 2, Av1 = 3, Vp9 = 4 };

struct EncoderConfig {
  Codec codec = Codec::Unspecified;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 0;  // bit/s
  bool low_latency = false;   // the backend's low-latency rate control
  bool ltr = false;           // long-term reference frames
};

// What the viewer decodes; set once per stream, untouched by `configure`.
struct StreamParams {
  std::optional<std::vector<Codec>> decoders;  // none: any
  std::uint32_t max_bit_depth = 8;             // 10-bit rungs need 10 or more
  bool want_444 = false;
};

enum class RungInput : std::uint8_t {
  Bgra,      // BGRA pictures go to the session as they are
  Ycbcr444,  // converted to 4:4:4 8-bit video range first
};

// One 4:4:4 way of encoding.
struct Rung444 {
  std::string profile;
  RungInput input = RungInput::Bgra;
  std::uint32_t bit_depth = 8;
  friend bool operator==(const Rung444&, const Rung444&) = default;
};

// `Rung444 { profile: "…", input: Bgra, bit_depth: 10 }`.
[[nodiscard]] std::string debug_string(const Rung444& rung);

// What the pipeline announces to the viewer; set when a session is accepted,
// corrected when a key frame's sequence parameter set says otherwise.
struct VideoFormat {
  Codec codec = Codec::Unspecified;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool chroma_444 = false;
  std::uint32_t bit_depth = 8;
  bool full_range = false;
  bool hardware = false;
  std::optional<std::string> profile;
  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

struct EncoderInfo {
  // "VideoToolbox HEVC 4:4:4 (hardware, low-latency RC)" and the like.
  std::string description;
  Codec codec = Codec::Unspecified;
  bool hardware = false;
  bool ltr = false;  // asked for and accepted by the session
};

// What the viewer asked of the next frame.
enum class RequestKind : std::uint8_t { Normal = 0, Key = 1, RecoverFrom = 2 };

struct FrameRequest {
  RequestKind kind = RequestKind::Normal;
  std::uint32_t acked_ltr = 0;  // RecoverFrom only: the long-term reference the viewer holds
  friend bool operator==(const FrameRequest&, const FrameRequest&) = default;
};

// "Normal", "Key" or "RecoverFrom { acked_ltr: n }", as log lines show it.
[[nodiscard]] std::string debug_form(const FrameRequest& request);

// `FrameFlags` bits.
namespace frame_flags {
inline constexpr std::uint8_t kKey = 1;
inline constexpr std::uint8_t kLtr = 2;
inline constexpr std::uint8_t kRecovery = 4;
inline constexpr std::uint8_t kRefine = 8;
}  // namespace frame_flags

// One frame to encode: BGRA bytes lent for the call (a synthetic frame, or
// a capture's own picture) or a stream's pixel buffer (a native frame).
struct Frame {
  std::uint64_t capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::variant<capture::RawPixels, std::shared_ptr<const capture::PixelBuffer>> pixels;
  // The dirty rectangles against the frame given before, lent for the call;
  // none when anything may have changed. After a frame the encoder did not
  // take they are not trusted.
  std::optional<std::span<const capture::DirtyRect>> dirty;
};

struct EncodedFrame {
  std::uint32_t reference_kind = 0;  // 0 key frame, 1 predicted
  std::uint32_t reference = 0;       // frame depended on; 0 for key frames
  std::vector<std::uint8_t> data;    // Annex B, parameter sets first on key frames
  std::uint64_t capture_us = 0;
  std::uint32_t frame_number = 0;
  std::uint8_t flags = 0;  // frame_flags
};

struct EncoderCounters {
  std::uint64_t timeouts = 0;
  std::uint64_t rebuilds = 0;     // sessions rebuilt after the backend stopped answering
  std::uint64_t renewals = 0;     // sessions renewed after a dropped owed key or a stall
  std::uint64_t forced_keys = 0;  // key frames delivered by a renewal
};

struct ColourTags {
  std::optional<std::string> primaries;
  std::optional<std::string> transfer;
  std::optional<std::string> matrix;
};

// The live session, as statistics and the bitrate floor read it.
struct SessionState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool low_latency = false;
  bool hardware = false;
};

// The encoder of one stream as its capture pipeline drives it: configured
// at start, then one `encode_frame` per frame, with the viewer's controls
// (target, low latency, acknowledged long-term references) between frames.
// Called under the pipeline's lock only. `Encoder` is the implementation;
// tests script their own.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Checks and stores the configuration and builds the first session.
  [[nodiscard]] virtual std::expected<EncoderInfo, MacError> configure(const EncoderConfig& config) = 0;
  // The announced format; none before a session was accepted.
  [[nodiscard]] virtual const std::optional<VideoFormat>& format() const = 0;
  virtual void set_target(std::uint32_t bitrate, std::uint32_t fps) = 0;
  virtual void set_low_latency(bool on) = 0;
  // The viewer holds frame `frame`: its token goes with the next submission.
  virtual void acknowledge_ltr(std::uint32_t frame) = 0;
  // Encodes one frame: a frame, none (dropped or timed out; the counters
  // tell which), or an error. Blocks for at most two output waits.
  [[nodiscard]] virtual std::expected<std::optional<EncodedFrame>, MacError> encode_frame(const Frame& frame,
                                                                                          FrameRequest request) = 0;
  // Running totals.
  [[nodiscard]] virtual EncoderCounters counters() const = 0;
  // The live session; none without one.
  [[nodiscard]] virtual std::optional<SessionState> session() const = 0;
  // The target frame rate in force.
  [[nodiscard]] virtual std::uint32_t target_fps() const = 0;
};

class Encoder final : public VideoEncoder {
 public:
  struct Options {
    // Monotonic time of the drop and renewal rules; none: the steady clock.
    // Must outlive the encoder.
    const kova_rt::Clock* clock = nullptr;
    // How long one submission waits for its output.
    std::chrono::steady_clock::duration output_wait = std::chrono::milliseconds(250);
  };

  Encoder(std::shared_ptr<EncoderBackend> backend, StreamParams params);
  Encoder(std::shared_ptr<EncoderBackend> backend, StreamParams params, Options options);
  ~Encoder() override;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Checks and stores the configuration, resets the encoder and builds the
  // first session. A bad size changes nothing; a failed build leaves the
  // encoder configured without a session (the next frame tries again).
  [[nodiscard]] std::expected<EncoderInfo, MacError> configure(const EncoderConfig& config) override;
  // Builds a session of that size by the attempt ladder.
  [[nodiscard]] std::expected<void, MacError> create_session(std::uint32_t width, std::uint32_t height);
  // The new target; written to a live session at once when it changed.
  void set_target(std::uint32_t bitrate, std::uint32_t fps) override;
  // Speed priority and low-latency rate control; a change of the rate-control
  // mode drops the session.
  void set_low_latency(bool on) override;
  void drop_session();

  [[nodiscard]] std::expected<std::optional<EncodedFrame>, MacError> encode_frame(const Frame& frame,
                                                                                  FrameRequest request) override;
  void acknowledge_ltr(std::uint32_t frame) override;

  [[nodiscard]] const std::optional<VideoFormat>& format() const override;
  [[nodiscard]] EncoderCounters counters() const override;
  [[nodiscard]] bool has_session() const;
  [[nodiscard]] std::optional<SessionState> session() const override;
  // The target in force (bit/s, frames a second).
  [[nodiscard]] std::uint32_t target_bitrate() const;
  [[nodiscard]] std::uint32_t target_fps() const override;
  // The bitrate rule's floor for the live session's size at the target frame
  // rate; 0 without a session.
  [[nodiscard]] std::uint32_t session_floor() const;
  // Names of the settings the live session refused, each once.
  [[nodiscard]] std::vector<std::string> refused_properties() const;
  // The colour tags of the last key frame.
  [[nodiscard]] const ColourTags& colour_tags() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Makes the encoder of one stream from what its viewer decodes.
using EncoderFactory = std::function<std::unique_ptr<VideoEncoder>(StreamParams params)>;

// Encoders over `backend`; `clock` (none: the steady clock) times their drop
// and renewal rules and must outlive them.
[[nodiscard]] EncoderFactory encoder_factory(std::shared_ptr<EncoderBackend> backend, const kova_rt::Clock* clock);

}  // namespace kova_host_macos::encode
