// The compression session seam.
//
// The `Encoder` drives one compression session at a time through this port:
// it asks which profiles a codec offers, creates a session from a
// description, sets named properties (a backend may refuse any), submits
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
#include <variant>
#include <vector>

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

using PropertyValue = std::variant<bool, std::int64_t, double, std::string>;

// A BGRA picture the caller owns until submit() returns.
struct BgraPicture {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per row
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
  // Sets a named property; false when the session refuses it.
  virtual bool set_property(const std::string& name, const PropertyValue& value) = 0;
  // Queues a picture; the output follows on the backend's thread, or comes
  // before this returns. A nonzero status is a refusal and no output follows.
  [[nodiscard]] virtual std::int32_t submit(const BgraPicture& picture, const SubmitOptions& options) = 0;
  // Returns once every queued picture has produced its output.
  virtual void complete() = 0;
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
