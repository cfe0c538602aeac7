// Waiting for a QUIC handshake against a deadline.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_net/net_error.hpp"
#include "kova_net/path/packet_sink.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/notify.hpp"

namespace kova_net::detail {

// The handshake's outcome, or none when `deadline` came first or `cancel`
// (when given) was notified; the connection is then dropped without a word.
boost::asio::awaitable<std::optional<std::expected<void, LinkError>>> handshake_before(
    std::shared_ptr<quic::Driver> conn, kova_rt::Clock& clock, Instant deadline,
    std::shared_ptr<kova_rt::Notify> cancel = nullptr);

}  // namespace kova_net::detail
