/*
 * Turns the error part of a daemon response into the client's own error type, and errors into
 * short debug texts. The sorting into kinds is done by client_error; here each kind is mapped to a
 * constructor.
 */
#include "kova_host_kit/local_api_error.hpp"

#include "kova/local/v1/local.kova.hpp"
#include "kova_wire/local/errors.hpp"

namespace kova_host_kit {

std::optional<LocalAPIError> local_api_error(const kova::local::v1::LocalResponse& response) {
  // No value means that the response carries no error, not that the conversion failed.
  if (!response.has_error()) return std::nullopt;
  auto e = kova_wire::local::client_error(response.error());
  switch (e.kind) {
    case kova_wire::local::ClientErrorKind::Refused:
      return LocalAPIError::refused(std::move(e.text));
    case kova_wire::local::ClientErrorKind::Busy:
      return LocalAPIError::busy();
    case kova_wire::local::ClientErrorKind::ResyncRequired:
      return LocalAPIError::resync_required();
    case kova_wire::local::ClientErrorKind::Daemon:
      // Leaves the switch for the return below, which keeps the daemon's class number and text.
      break;
  }
  return LocalAPIError::daemon(e.class_number, std::move(e.text));
}

std::string debug_text(const LocalAPIError& error) {
  using K = LocalAPIError::Kind;
  switch (error.kind) {
    case K::refused:
      return "refused(" + error.text + ")";
    case K::protocolError:
      return "protocolError(" + error.text + ")";
    case K::daemon:
      return "daemon(" + std::to_string(error.code) + ", " + error.text + ")";
    case K::unavailable:
      return "unavailable(" + error.text + ")";
    case K::closed:
      return "closed";
    case K::timedOut:
      return "timedOut";
    case K::resyncRequired:
      return "resyncRequired";
    case K::busy:
      return "busy";
  }
  // Reached just for a value outside the enumeration.
  return "?";
}

}  // namespace kova_host_kit
