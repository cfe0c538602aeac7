/*
 * Turns an I/O error into readable text, taking the most specific source first: the operating
 * system's message for a nonzero code, then the stored detail, then a fixed phrase for the kind.
 */
#include "kova_net/udp_io.hpp"

#include <system_error>

namespace kova_net {

std::string IoError::text() const {
  if (os_code != 0) return std::system_category().message(os_code);
  if (!detail.empty()) return detail;
  switch (kind) {
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::MessageTooLarge: return "message too long";
    // Leaves the switch for the generic text at the end.
    case IoErrorKind::Other: break;
  }
  return "i/o error";
}

}  // namespace kova_net
