// Frames the daemon sends on the control socket, and the error type of the
// local API server.
//
// Every frame is encoded once into a buffer of exactly its encoded size and
// handed to the connection's writer as ready bytes; a frame whose encoding
// would exceed 65,536 bytes is never encoded at all, and its sender drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kova/local/v1/local.kova.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_api::frame {

// Largest payload the daemon writes.
inline constexpr std::size_t kMaxLocalFrame = 65536;

// The encoding would be `length` bytes, above kMaxLocalFrame.
struct TooLarge {
  std::size_t length = 0;
};

// The frame's encoding, without the length prefix.
[[nodiscard]] std::expected<std::string, TooLarge> encode_local_frame(const kova::local::v1::LocalFrame& frame);

// A response wrapped as a frame without scope, encoded.
[[nodiscard]] std::expected<std::string, TooLarge> encode_response(kova::local::v1::LocalResponse response);
// An event wrapped as a frame without scope, encoded.
[[nodiscard]] std::expected<std::string, TooLarge> encode_event(kova::local::v1::LocalEvent event);

// A response with `id` whose result is a LocalError of `code` with `text` as
// its fallback (empty text code, no arguments, no retry delay).
kova::local::v1::LocalResponse error_response(std::uint64_t id, kova::local::v1::LocalErrorCode code,
                                              std::string text);

// Failures of the local API server.
class LocalApiError {
 public:
  enum class Kind : std::uint8_t { PeerRefused, Io, Protocol, Closed, Timeout, ResyncRequired, NotImplemented };

  static LocalApiError peer_refused(std::string why) { return {Kind::PeerRefused, std::move(why)}; }
  static LocalApiError io(std::string what) { return {Kind::Io, std::move(what)}; }
  static LocalApiError protocol(std::string what) { return {Kind::Protocol, std::move(what)}; }
  static LocalApiError closed() { return {Kind::Closed, {}}; }
  static LocalApiError timeout() { return {Kind::Timeout, {}}; }
  static LocalApiError resync_required() { return {Kind::ResyncRequired, {}}; }
  static LocalApiError not_implemented() { return {Kind::NotImplemented, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "peer refused: {}", "io: {}", "protocol: {}", "connection closed",
  // "timed out", "resync required", "not implemented yet".
  std::string to_string() const;

  bool operator==(const LocalApiError&) const = default;

 private:
  LocalApiError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace kova_host_api::frame
