// The WebSocket relay leg: TCP (directly or through an HTTP proxy with
// CONNECT), TLS on the host's one TLS stack, a WebSocket, and binary
// messages of one type byte: 0x00 and a `RelayControl`, or 0x01 and one
// relayed packet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/net_error.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/relay/relay_control.hpp"
#include "kova_net/relay/relay_leg.hpp"

namespace kova_net {

inline constexpr std::uint8_t kWsControlType = 0x00;
inline constexpr std::uint8_t kWsPacketType = 0x01;

// What one received WebSocket message means to the leg.
struct WsRelayMessage {
  struct Ignored {};
  struct Packet {
    std::span<const std::uint8_t> bytes;  // a view into the message
  };
  struct Control {
    RelayControl message;
  };
  struct BadControl {};
  std::variant<Ignored, Packet, Control, BadControl> value;
};
// Text, ping, pong and close messages are not binary and are ignored, as are
// empty binary messages and other type bytes.
WsRelayMessage read_ws_relay_message(bool binary, std::span<const std::uint8_t> bytes);

// The connect: URL, server-name check (before any connection), TCP or proxy,
// TLS, WebSocket, bind. Every failure is a `Relay` error.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayLeg>, EndpointError>> connect_relay(
    std::string url, std::vector<std::uint8_t> ticket, RelayContext ctx, ConnId conn);

}  // namespace kova_net
