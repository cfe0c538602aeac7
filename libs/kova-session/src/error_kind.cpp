/*
 * Turns a session's error into the forms in which it is reported: a readable message, a bare
 * variant name, a numeric close code and a goodbye reason for the handshake. Each is a plain
 * mapping from the variant and keeps no state. The last two are coarser than the variant, so the
 * original error cannot be recovered from them.
 */
#include "kova_session/error_kind.hpp"

#include "kova/v1/enums.kova.hpp"

namespace kova_session {

std::string ErrorKind::message() const {
  switch (variant_) {
    case Variant::Protocol: return "protocol: " + text_;
    case Variant::Auth: return "authentication failed: " + text_;
    case Variant::Policy: return "refused by policy: " + text_;
    case Variant::Timeout: return "timed out: " + text_;
    case Variant::Link: return "link: " + text_;
    case Variant::PeerClosed: return "closed by peer: " + text_;
    case Variant::Internal: return "internal: " + text_;
    case Variant::Unimplemented: return "not implemented yet";
  }
  return "not implemented yet";
}

// The views point at string literals and stay valid for the life of the process.
std::string_view debug_name(ErrorKind::Variant variant) {
  switch (variant) {
    case ErrorKind::Variant::Protocol: return "Protocol";
    case ErrorKind::Variant::Auth: return "Auth";
    case ErrorKind::Variant::Policy: return "Policy";
    case ErrorKind::Variant::Timeout: return "Timeout";
    case ErrorKind::Variant::Link: return "Link";
    case ErrorKind::Variant::PeerClosed: return "PeerClosed";
    case ErrorKind::Variant::Internal: return "Internal";
    case ErrorKind::Variant::Unimplemented: return "Unimplemented";
  }
  return "Unimplemented";
}

// Code 0 covers no error as well as a timeout, a link failure and a close by the peer. No variant
// maps to 4.
std::uint32_t close_code(const std::optional<ErrorKind>& outcome) {
  if (!outcome) return 0;
  switch (outcome->variant()) {
    case ErrorKind::Variant::Protocol: return 1;
    case ErrorKind::Variant::Auth: return 2;
    case ErrorKind::Variant::Policy: return 3;
    case ErrorKind::Variant::Timeout:
    case ErrorKind::Variant::Link:
    case ErrorKind::Variant::PeerClosed: return 0;
    case ErrorKind::Variant::Internal:
    case ErrorKind::Variant::Unimplemented: return 5;
  }
  return 5;
}

// Only protocol and authentication errors are told apart here. A policy refusal gives the normal
// reason, although close_code gives it 3.
kova::v1::CloseReason handshake_goodbye_reason(ErrorKind::Variant variant) {
  switch (variant) {
    case ErrorKind::Variant::Protocol: return kova::v1::CloseReason::CLOSE_REASON_PROTOCOL_ERROR;
    case ErrorKind::Variant::Auth: return kova::v1::CloseReason::CLOSE_REASON_AUTH_FAILED;
    default: return kova::v1::CloseReason::CLOSE_REASON_NORMAL;
  }
}

}  // namespace kova_session
