// Error values of the network layer, each with its fixed English text.
//
// The session side embeds a `LinkError`'s text in its own errors and the
// attempt reports a `ConnectError`'s text in its network event, so the texts
// are part of the interface: `text()` must produce exactly them. Errors are
// returned, never thrown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kova_net {

// Everything that goes wrong on an established link.
struct LinkError {
  struct Closed {
    std::vector<std::uint8_t> reason;  // never shown
    std::uint32_t code = 0;
    bool remote = false;
  };
  struct IdleTimeout {};
  struct StreamReset {
    std::uint32_t code = 0;
  };
  struct StreamLimit {};
  struct Unsupported {
    std::string what;
  };
  struct NotImplemented {};

  std::variant<Closed, IdleTimeout, StreamReset, StreamLimit, Unsupported, NotImplemented> value;

  std::string text() const;
};

// A connection attempt or endpoint operation that produced no link.
struct ConnectError {
  struct PeerOffline {};
  struct TimedOut {};
  struct NoUsablePath {};
  struct Refused {
    std::string text;
  };
  struct IdentityMismatch {
    std::string text;
  };
  // A signalling client failure, kept as that error's own display text.
  struct Signal {
    std::string text;
  };
  struct LinkFailure {
    LinkError error;
  };
  struct Cancelled {};
  struct Other {
    std::string text;
  };
  struct NotImplemented {};

  std::variant<PeerOffline, TimedOut, NoUsablePath, Refused, IdentityMismatch, Signal, LinkFailure,
               Cancelled, Other, NotImplemented>
      value;

  std::string text() const;
};

// Why a link did not queue a datagram (no text).
struct DatagramError {
  struct Blocked {};
  struct TooLarge {
    std::uint64_t length = 0;
    std::uint64_t maximum = 0;
  };
  struct Unsupported {};
  struct ConnectionLost {};

  std::variant<Blocked, TooLarge, Unsupported, ConnectionLost> value;
};

// Why the signalling client did not queue a message for the server.
enum class SignalClientError : std::uint8_t {
  NotConnected,  // "not connected to the signal server"
  QueueFull,     // "server error 3: send queue full"
};
// The fixed text, as the signalling client shows the same failure.
std::string_view text(SignalClientError e);

// Set-up of the endpoint, its configuration builders and relay legs.
struct EndpointError {
  struct Io {
    std::string text;
  };
  struct Tls {
    std::string text;
  };
  struct Relay {
    std::string text;
  };
  struct NotImplemented {};

  std::variant<Io, Tls, Relay, NotImplemented> value;

  std::string text() const;
};

}  // namespace kova_net
