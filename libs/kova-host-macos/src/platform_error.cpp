/*
 * Turns the two error types into the text that people read, by switching on the kind and adding
 * the stored detail where it says more than the fixed words. Kinds with a fixed text, such as
 * Busy, drop their detail, while AgentError's Failed is the detail and nothing else.
 */
#include "kova_host_macos/platform_error.hpp"

namespace kova_host_macos {

std::string AgentError::text() const {
  switch (kind_) {
    case Kind::NoConsoleSession: return "no console user session";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::Unsupported: return "unsupported: " + detail_;
    case Kind::Busy: return "busy";
    case Kind::NotFound: return "not found";
    case Kind::TimedOut: return "timed out";
    case Kind::Failed: return detail_;
    case Kind::OsPermissionMissing: return "OS permission missing: " + detail_;
    case Kind::NotImplemented: return "not implemented yet";
  }
  // Reached only when kind_ holds a value without a case above.
  return detail_;
}

std::string MacError::text() const {
  switch (kind_) {
    case Kind::Unsupported: return "unsupported: " + detail_;
    case Kind::PermissionMissing: return "permission missing: " + detail_;
    case Kind::Device: return "device: " + detail_;
    case Kind::Codec: return "codec: " + detail_;
    case Kind::NotImplemented: return "not implemented yet";
  }
  return detail_;
}

}  // namespace kova_host_macos
