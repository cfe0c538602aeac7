// Relay leg selection: for an offer with a relay ticket, bind one leg on the
// relay, UDP first with a 300 ms head start, then racing a WebSocket leg,
// and hand the first bound leg to the attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/net_error.hpp"
#include "kova_net/net_event_sink.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/relay/relay_leg.hpp"

namespace kova_net {

// The five fields of the offer's relay ticket, owned.
struct RelayTicketFields {
  std::string relay_id;
  std::string udp;
  std::string tcp;
  std::string ws;
  std::vector<std::uint8_t> ticket;
};

// Takes the bound leg; false when the attempt's queue is closed (the leg is
// then destroyed, which closes it).
using RelayLegSink = std::function<bool(std::shared_ptr<RelayLeg>)>;

inline constexpr std::chrono::milliseconds kUdpHeadStart{300};

using RelayConnect = std::function<boost::asio::awaitable<std::expected<std::shared_ptr<RelayLeg>, EndpointError>>()>;

// The first leg that binds, or the error of the connect that failed last.
// `udp` runs alone for the head start (or until it fails), then both race;
// the loser is abandoned mid-way.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayLeg>, EndpointError>> race_relay_legs(
    RelayConnect udp, RelayConnect ws, const boost::asio::any_io_executor& ex, kova_rt::Clock& clock);

// The selection task of one offer: reports "kova.net.relay_bound" (label
// leg = "udp" or "wss") and hands the leg to `sink`, or reports
// "kova.net.relay_failed" with the error's display text.
boost::asio::awaitable<void> select_relay_leg(RelayTicketFields ticket, RelayContext ctx, RelayLegSink sink, ConnId conn,
                                              std::shared_ptr<NetEventSink> events);

// The report and hand-over of a race's outcome (the tail of the selection).
void deliver_relay_outcome(std::expected<std::shared_ptr<RelayLeg>, EndpointError> outcome, const RelayLegSink& sink,
                           NetEventSink& events);

}  // namespace kova_net
