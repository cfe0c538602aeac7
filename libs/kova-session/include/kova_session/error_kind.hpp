// The session error: everything that can end a viewer session is one
// ErrorKind. The same value gives the text in logs and close reasons, the
// application close code of the viewer's link, and the Goodbye reason of a
// handshake that fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/v1/enums.kova.fwd.hpp"

namespace kova_session {

class ErrorKind {
 public:
  // Declaration order is part of the debug form and of the close-code table.
  enum class Variant : std::uint8_t {
    Protocol,       // the viewer broke the protocol
    Auth,           // authentication failed
    Policy,         // refused by the host's policy
    Timeout,        // something awaited did not come in time
    Link,           // the link failed
    PeerClosed,     // the viewer closed
    Internal,       // a host-side failure
    Unimplemented,  // not built yet
  };

  static ErrorKind protocol(std::string_view text) { return {Variant::Protocol, std::string(text)}; }
  static ErrorKind auth(std::string_view text) { return {Variant::Auth, std::string(text)}; }
  static ErrorKind policy(std::string_view text) { return {Variant::Policy, std::string(text)}; }
  // `awaited` names what was waited for ("ViewerHello").
  static ErrorKind timeout(std::string_view awaited) { return {Variant::Timeout, std::string(awaited)}; }
  static ErrorKind link(std::string_view text) { return {Variant::Link, std::string(text)}; }
  static ErrorKind peer_closed(std::string_view text) { return {Variant::PeerClosed, std::string(text)}; }
  static ErrorKind internal(std::string_view text) { return {Variant::Internal, std::string(text)}; }
  static ErrorKind unimplemented() { return {Variant::Unimplemented, {}}; }

  Variant variant() const { return variant_; }
  // The text carried inside (empty for Unimplemented).
  const std::string& text() const { return text_; }
  // The display form, e.g. "protocol: " followed by the text.
  std::string message() const;

  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;

 private:
  ErrorKind(Variant variant, std::string text) : variant_(variant), text_(std::move(text)) {}
  Variant variant_;
  std::string text_;
};

// The variant's name, for logs.
std::string_view debug_name(ErrorKind::Variant variant);

// The QUIC application close code of a session's end; none is a normal end.
std::uint32_t close_code(const std::optional<ErrorKind>& outcome);

// The Goodbye reason sent before the link closes when the handshake fails.
kova::v1::CloseReason handshake_goodbye_reason(ErrorKind::Variant variant);

}  // namespace kova_session
