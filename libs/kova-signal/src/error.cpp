#include "kova_signal/error.hpp"

#include <fmt/format.h>

namespace kova_signal {

std::string SignalClientError::message() const {
  switch (kind_) {
    case Kind::NotConnected:
      return "not connected to the signal server";
    case Kind::Timeout:
      return "signal request timed out";
    case Kind::Server:
      return fmt::format("server error {}: {}", code_, detail_);
    case Kind::Unsupported:
      return "unsupported by the server";
    case Kind::ChannelClosed:
      return "signal channel closed";
    case Kind::NotImplemented:
      return "not implemented yet";
  }
  return "not implemented yet";
}

}  // namespace kova_signal
