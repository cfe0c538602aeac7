// The error of the local API, reported by every layer of the client: the
// transport, the client itself, the daemon's error answers and the
// administrator authorizer. Its texts are shown to the person as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kova::local::v1 {
class LocalResponse;
}

namespace kova_host_kit {

struct LocalAPIError {
  enum class Kind : std::uint8_t {
    refused,          // the daemon refused (FORBIDDEN), or the authorizer did
    protocolError,    // the peer broke the framing or the expected answer shape
    daemon,           // any other daemon error code, with its number
    unavailable,      // the socket could not be opened or the connection failed
    closed,           // orderly end, or the client was closed
    timedOut,         // no answer within the request time limit
    resyncRequired,   // the daemon asks for a fresh snapshot
    busy,             // too many requests waiting, or the daemon said BUSY
  };

  Kind kind = Kind::closed;
  std::int32_t code = 0;  // daemon only
  std::string text;       // refused, protocolError, daemon, unavailable

  static LocalAPIError refused(std::string text) { return {Kind::refused, 0, std::move(text)}; }
  static LocalAPIError protocol(std::string text) { return {Kind::protocolError, 0, std::move(text)}; }
  static LocalAPIError daemon(std::int32_t code, std::string text) { return {Kind::daemon, code, std::move(text)}; }
  static LocalAPIError unavailable(std::string text) { return {Kind::unavailable, 0, std::move(text)}; }
  static LocalAPIError closed() { return {Kind::closed, 0, {}}; }
  static LocalAPIError timed_out() { return {Kind::timedOut, 0, {}}; }
  static LocalAPIError resync_required() { return {Kind::resyncRequired, 0, {}}; }
  static LocalAPIError busy() { return {Kind::busy, 0, {}}; }

  friend bool operator==(const LocalAPIError&, const LocalAPIError&) = default;
};

// The error of a daemon error answer; none when the result is not `error`.
std::optional<LocalAPIError> local_api_error(const kova::local::v1::LocalResponse& response);

// For test output and logs: the case and its payload.
std::string debug_text(const LocalAPIError& error);

}  // namespace kova_host_kit
