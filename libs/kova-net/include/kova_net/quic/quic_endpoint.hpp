// The QUIC endpoint: every QUIC connection of one `PathSocket`.
//
// One receive task takes the socket's QUIC datagrams and routes them by
// destination connection ID (our IDs all have the same length, so short
// headers parse without state) into a small bounded inbox per connection; a
// connection's own task (quic_driver.hpp) drains its inbox and sends through
// the socket. A slow connection therefore only fills its own inbox and loses
// its own datagrams; the receive task never waits for it.
//
// Datagrams for no connection are new requests (client Initials), which wait
// in a bounded queue until `accept` hands them out to be accepted, refused or
// answered with a retry; version negotiation for versions we do not offer; or a
// stateless reset for a short header we cannot place, rate limited.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/net_error.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/quic/quic_connection.hpp"
#include "kova_net/quic/quic_driver.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace kova_net {
class PathSocket;
}

namespace kova_net::quic {

struct EndpointSettings {
  // HMAC-SHA256 key of the stateless-reset tokens; fresh at every start.
  std::array<std::uint8_t, 64> reset_key{};
  // Versions offered in version negotiation, in order; a long-header packet
  // of any other version is answered with it, so connections speak only
  // these.
  std::vector<std::uint32_t> versions;
  std::size_t max_udp_payload = 1472;
  std::chrono::milliseconds min_reset_interval{20};
};

// Fresh reset key from the system's random source; version 1 and the drafts
// the QUIC stack accepts (of 29 to 34, only 29 to 32). Fails when the random
// source does.
[[nodiscard]] std::expected<EndpointSettings, EndpointError> new_endpoint_settings();

// The address-validation tokens servers handed out, for the next connection
// to the same server name: at most 2 per name and 256 names, least recently
// used names dropped first. Each token is used once.
class TokenStore {
 public:
  void insert(const std::string& name, Bytes token);
  std::optional<Bytes> take(const std::string& name);

 private:
  std::mutex m_;
  std::deque<std::pair<std::string, std::deque<Bytes>>> names_;  // most recent last
};

namespace detail {
struct EndpointCore;
struct IncomingState;
}  // namespace detail

// One connection request that has not been answered. Dropping it unanswered
// refuses it.
class Incoming {
 public:
  ~Incoming();
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) = delete;
  Incoming(const Incoming&) = delete;

  SocketAddr remote() const;
  // The request carried a valid retry or address-validation token.
  bool remote_address_validated() const;
  // A retry may be sent (the request did not answer one of ours).
  bool may_retry() const;

  // Starts the connection (with `config`, or the endpoint's default) on
  // `strand`, the connection's strand from now on (a new one when none is
  // given); the caller then uses it there.
  [[nodiscard]] std::expected<std::shared_ptr<Driver>, ConnectError> accept(
      std::shared_ptr<const ServerConfig> config = nullptr, std::optional<kova_rt::Strand> strand = std::nullopt);
  // CONNECTION_REFUSED to the peer; nothing kept.
  void refuse();
  // A stateless retry carrying a token; `Refused` when a retry is not
  // allowed for it (the request stays unanswered).
  [[nodiscard]] std::expected<void, ConnectError> retry();
  // Drops the request without a word.
  void ignore();

 private:
  friend struct detail::EndpointCore;
  friend class Endpoint;
  Incoming(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::IncomingState> state);
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::IncomingState> s_;
};

class Endpoint {
 public:
  // Starts the receive task. `ctx` runs the endpoint's and connections'
  // tasks, each connection on a strand of its own; `clock` and `ctx` must
  // outlive the endpoint.
  static std::shared_ptr<Endpoint> start(boost::asio::io_context& ctx, kova_rt::Clock& clock,
                                         std::shared_ptr<PathSocket> socket, EndpointSettings settings,
                                         std::shared_ptr<const ServerConfig> server_config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The next connection request; none once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept();
  // Dials `remote`; a token the server gave under `server_name` is used.
  // The connection runs on `strand` (a new one when none is given).
  [[nodiscard]] std::expected<std::shared_ptr<Driver>, ConnectError> connect(
      std::shared_ptr<const ClientConfig> config, const SocketAddr& remote, std::string server_name = {},
      std::optional<kova_rt::Strand> strand = std::nullopt);
  // Closes every connection with the code and reason, refuses what waits,
  // stops taking requests.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Live connections.
  std::size_t connection_count() const;
  std::size_t waiting_requests() const;
  TokenStore& tokens();
  const std::shared_ptr<PathSocket>& socket() const;
  // Ends the receive task (after close, for an orderly shutdown).
  boost::asio::awaitable<void> shutdown();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace kova_net::quic
