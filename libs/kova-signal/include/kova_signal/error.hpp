// The error of every operation of the signalling client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kova_signal {

// The failures the client finds itself that have a fixed text; they travel
// as `Server` errors with code 6 (`SignalClientError::kLocalCode`).
enum class LocalFailure : std::uint8_t {
  BadUrl,                // "signal URL must be wss://host[:port]/path"
  NoAddress,             // "could not resolve to any address"
  InvalidDnsName,        // "invalid dns name"
  UnofferedSubprotocol,  // "server chose a subprotocol that was not offered"
  UnofferedExtension,    // "server chose an extension that was not offered"
  RandomFailed,          // "system random failed"
  MalformedFrame,        // "malformed frame"
  ExpectedServerInfo,    // "expected ServerInfo first"
  EmptyReply,            // "empty reply"
  ExpectedChallenge,     // "expected Challenge"
  ExpectedRegistered,    // "expected Registered"
};
std::string_view text(LocalFailure failure);

class SignalClientError {
 public:
  enum class Kind : std::uint8_t { NotConnected, Timeout, Server, Unsupported, ChannelClosed, NotImplemented };

  // The code of failures the client detects itself (bad URL, TLS, framing).
  static constexpr std::int32_t kLocalCode = 6;

  static SignalClientError not_connected() { return SignalClientError(Kind::NotConnected); }
  static SignalClientError timeout() { return SignalClientError(Kind::Timeout); }
  static SignalClientError unsupported() { return SignalClientError(Kind::Unsupported); }
  static SignalClientError channel_closed() { return SignalClientError(Kind::ChannelClosed); }
  static SignalClientError not_implemented() { return SignalClientError(Kind::NotImplemented); }
  static SignalClientError server(std::int32_t code, std::string detail, std::uint32_t retry_after_s = 0) {
    SignalClientError e(Kind::Server);
    e.code_ = code;
    e.detail_ = std::move(detail);
    e.retry_after_s_ = retry_after_s;
    return e;
  }
  // A failure found by the client itself with its fixed text.
  static SignalClientError local(LocalFailure failure) { return local(std::string(text(failure))); }
  // A failure found beneath the client (socket, TLS), shown with that
  // layer's own text.
  static SignalClientError local(std::string detail) { return server(kLocalCode, std::move(detail)); }
  // The connection's send queue holds its 256 frames: "send queue full".
  static SignalClientError queue_full() { return server(3, "send queue full"); }

  Kind kind() const { return kind_; }
  // Server only.
  std::int32_t code() const { return code_; }
  const std::string& detail() const { return detail_; }
  std::uint32_t retry_after_s() const { return retry_after_s_; }

  // "not connected to the signal server", "server error 6: malformed frame", ...
  std::string message() const;

  friend bool operator==(const SignalClientError&, const SignalClientError&) = default;

 private:
  explicit SignalClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::int32_t code_ = 0;
  std::string detail_;
  std::uint32_t retry_after_s_ = 0;
};

}  // namespace kova_signal
