/*
 * Turns the two kinds of failure into readable text. Local failures each map to a fixed string
 * view, while a client error builds an owned string, since a server error carries its own code and
 * detail. The run loop passes the client error's message on as the reason in the disconnected
 * status.
 */
#include "kova_signal/error.hpp"

#include <fmt/format.h>

namespace kova_signal {

std::string_view text(LocalFailure failure) {
  switch (failure) {
    case LocalFailure::BadUrl:
      return "signal URL must be wss://host[:port]/path";
    case LocalFailure::NoAddress:
      return "could not resolve to any address";
    case LocalFailure::InvalidDnsName:
      return "invalid dns name";
    case LocalFailure::UnofferedSubprotocol:
      return "server chose a subprotocol that was not offered";
    case LocalFailure::UnofferedExtension:
      return "server chose an extension that was not offered";
    case LocalFailure::RandomFailed:
      return "system random failed";
    case LocalFailure::MalformedFrame:
      return "malformed frame";
    case LocalFailure::ExpectedServerInfo:
      return "expected ServerInfo first";
    case LocalFailure::EmptyReply:
      return "empty reply";
    case LocalFailure::ExpectedChallenge:
      return "expected Challenge";
    case LocalFailure::ExpectedRegistered:
      return "expected Registered";
  }
  // Reached only by a value outside the listed enumerators, so the function still returns valid
  // text.
  return "malformed frame";
}

std::string SignalClientError::message() const {
  switch (kind_) {
    case Kind::NotConnected:
      return "not connected to the signal server";
    case Kind::Timeout:
      return "signal request timed out";
    case Kind::Server:
      // The one message built from stored values: code 7 with detail "busy" reads "server error 7:
      // busy".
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
