/*
 * Turns input and host errors into fixed short texts, adding the stored detail where the kind
 * carries one.
 */
#include "kova_session/host/desktop_records.hpp"

namespace kova_session {

std::string_view input_error_text(InputError error) {
  switch (error) {
    case InputError::Unavailable: return "unavailable";
    case InputError::Refused: return "refused";
  }
  // Reached for a value outside the enum, such as one cast from a number; a switch without default
  // lets compilers warn about a missing enumerator.
  return "unknown input error";
}

std::string HostError::display() const {
  switch (kind_) {
    case Kind::NoConsoleUser: return "no console user session";
    case Kind::PermissionDenied: return "permission denied";
    case Kind::Unsupported: return "unsupported: " + detail_;
    case Kind::Busy: return "busy";
    case Kind::NotFound: return "not found";
    case Kind::TimedOut: return "timed out";
    case Kind::Message: return detail_;
    case Kind::OsPermissionMissing: return "OS permission missing: " + detail_;
    case Kind::NotImplemented: return "not implemented yet";
  }
  return "unknown host error";
}

}  // namespace kova_session
