// The compression session seam.
//
// The `Encoder` drives one compression session at a time through this port:
// it asks which profiles a codec offers, creates a session from a
// description, applies typed settings (a backend may refuse any), submits
// BGRA pictures and receives each coded sample through a callback, on the
// backend's own thread or on the submitting one before submit returns
// (the software codecs). A sample's NAL units are delimited as its
// `framing` says: length-prefixed as a platform encoder hands them out, or
// with Annex B start codes as the software codecs write them, so nothing is
// converted twice. The parameter sets travel beside them, as a platform
// encoder keeps them in the sample's format description.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_macos::encode {

enum class BackendCodec : std::uint8_t { H264, Hevc };

struct SessionSpec {
  BackendCodec codec = BackendCodec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool require_hardware = false;
  bool allow_hardware = true;
  bool low_latency_rc = false;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 0;  // bit/s; 0 leaves the backend's default
  bool speed_priority = false;  // favour encoding speed over quality
};

// The colour standard a session tags its pictures with.
enum class ColourStandard : std::uint8_t { Bt709 };

// The settings the Encoder gives a compression session after creating it,
// one at a time, each with its own type; a backend may refuse any.
namespace setting {
struct RealTime {  // encode as the pictures come, without a backlog
  bool on = true;
};
struct FrameReordering {  // B-frames
  bool allowed = false;
};
struct MaxFrameDelay {  // pictures the session may hold before an output
  std::int64_t frames = 0;
};
struct MaxKeyFrameInterval {  // frames between automatic key frames
  std::int64_t frames = 0;
};
struct Profile {  // a name from the backend's profile list
  std::string name;
};
struct ColourPrimaries {
  ColourStandard standard = ColourStandard::Bt709;
};
struct TransferFunction {
  ColourStandard standard = ColourStandard::Bt709;
};
struct YCbCrMatrix {
  ColourStandard standard = ColourStandard::Bt709;
};
struct LongTermReferences {
  bool on = true;
};
struct PowerEfficiency {  // favour power over speed
  bool maximize = false;
};
struct AverageBitRate {
  std::int64_t bps = 0;
};
struct SpeedPriority {  // favour encoding speed over quality
  bool on = false;
};
}  // namespace setting

using SessionSetting =
    std::variant<setting::RealTime, setting::FrameReordering, setting::MaxFrameDelay, setting::MaxKeyFrameInterval,
                 setting::Profile, setting::ColourPrimaries, setting::TransferFunction, setting::YCbCrMatrix,
                 setting::LongTermReferences, setting::PowerEfficiency, setting::AverageBitRate,
                 setting::SpeedPriority>;

// The setting's name as logs and the Encoder's list of refused settings
// give it ("RealTime", "AverageBitRate", ...).
[[nodiscard]] std::string_view setting_name(const SessionSetting& setting);

// A BGRA picture the caller owns until submit() returns.
struct BgraPicture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row
  // The dirty rectangles: what may differ from the picture submitted before,
  // lent like the pixels; none when anything may have changed. A session may
  // convert and analyse only these again: an area too many is harmless, one
  // too few leaves stale pixels in the stream until the next key frame.
  std::optional<std::span<const capture::DirtyRect>> dirty;
};

struct SubmitOptions {
  std::int64_t pts_us = 0;
  bool force_key = false;
  std::uint64_t sequence = 0;           // handed back with the output
  std::vector<std::uint64_t> ltr_acks;  // acknowledged reference tokens
  bool ltr_refresh = false;
};

// How the NAL units of a sample are delimited: a big-endian length of `size`
// bytes before each, or the four bytes 00 00 00 01 before each (Annex B).
struct LengthPrefixed {
  std::size_t size = 4;
  friend bool operator==(const LengthPrefixed&, const LengthPrefixed&) = default;
};
struct AnnexB {
  friend bool operator==(const AnnexB&, const AnnexB&) = default;
};
using NalFraming = std::variant<LengthPrefixed, AnnexB>;

struct BackendOutput {
  std::int32_t status = 0;  // 0: success
  std::uint64_t sequence = 0;
  bool dropped = false;
  bool not_sync = true;  // false for a key frame
  std::optional<std::uint64_t> ltr_token;
  std::vector<std::uint8_t> sample;  // NAL units, delimited as `framing` says
  NalFraming framing = LengthPrefixed{};
  std::vector<std::vector<std::uint8_t>> parameter_sets;  // without start codes
  std::optional<std::string> colour_primaries;
  std::optional<std::string> transfer_function;
  std::optional<std::string> ycbcr_matrix;
};

// Called once per submitted picture, on the backend's thread or within submit.
using OutputCallback = std::function<void(BackendOutput)>;

class EncoderSession {
 public:
  virtual ~EncoderSession() = default;
  // Applies one setting; false when the session refuses it.
  virtual bool apply(const SessionSetting& setting) = 0;
  // Queues a picture; the output follows on the backend's thread, or comes
  // before this returns. A nonzero status is a refusal and no output follows.
  [[nodiscard]] virtual std::int32_t submit(const BgraPicture& picture, const SubmitOptions& options) = 0;
  // Returns once every queued picture has produced its output.
  virtual void complete() = 0;
  // True when the session encodes on the calling thread: encode_inline()
  // then gives the output straight back, with no callback and no wait.
  [[nodiscard]] virtual bool completes_inline() const { return false; }
  // Encodes one picture on the calling thread and returns its output (the
  // callback is not called); a nonzero status is a refusal. Only for a
  // session that completes_inline().
  [[nodiscard]] virtual std::expected<BackendOutput, std::int32_t> encode_inline(const BgraPicture& picture,
                                                                                const SubmitOptions& options);
  // Stops the session; no output is delivered after this returns.
  virtual void invalidate() = 0;
};

class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // The ProfileLevel names a codec supports.
  virtual std::vector<std::string> profiles(BackendCodec codec) const = 0;
  // Creates a session; the error is a status code. `on_output` must outlive
  // the session.
  virtual std::expected<std::unique_ptr<EncoderSession>, std::int32_t> create(const SessionSpec& spec,
                                                                              OutputCallback on_output) = 0;
};

}  // namespace kova_host_macos::encode
