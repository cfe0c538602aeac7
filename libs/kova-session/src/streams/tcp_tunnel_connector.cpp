// The tunnel connector on the runtime's TCP sockets.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_session/streams/tunnel.hpp"

namespace kova_session {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Asio hands the error code back as the first element of the result instead of throwing, which is
// why each await below unpacks a tuple.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

LinkFailure socket_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_reset) return LinkFailure::StreamReset;
  if (ec == asio::error::broken_pipe) return LinkFailure::StreamStopped;
  if (ec == asio::error::not_connected || ec == asio::error::bad_descriptor) return LinkFailure::Closed;
  return LinkFailure::Failed;
}

// The reading side of a tunnel's socket. The socket is non-blocking: a
// read takes what is there at once and waits only when nothing is, so a
// busy tunnel does not go through the scheduler for every chunk.
class TcpRead final : public ControlRecv {
 public:
  explicit TcpRead(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    for (;;) {
      boost::system::error_code ec;
      // The span must not be empty: a read into no space gives 0 at once, which callers take for
      // the end of the stream.
      const std::size_t n = socket_->read_some(asio::buffer(into.data(), into.size()), ec);
      if (!ec) co_return n;
      // Asio reports the peer's orderly close as an error, while the readers of a ControlRecv
      // expect 0 bytes for it.
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec != asio::error::would_block) co_return std::unexpected(socket_failure(ec));
      // This waits for readiness and moves no bytes, so the loop tries the read again and may find
      // would_block once more.
      auto [wait] = co_await socket_->async_wait(tcp::socket::wait_read, kNoThrow);
      if (wait) co_return std::unexpected(socket_failure(wait));
    }
  }
  // TCP has no place for the code, so it is dropped. Only the receive direction is shut; a
  // TcpWrite on the same socket can go on sending.
  void stop(std::uint32_t) override {
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_receive, ignored);
  }

 private:
  // Shared with the TcpWrite of the same connection: the socket closes when the last holder goes,
  // so either half may be destroyed while the other is still in use.
  std::shared_ptr<tcp::socket> socket_;
};

// The writing side of a tunnel's socket; finishing it half-closes the
// connection towards the service.
class TcpWrite final : public ControlSend {
 public:
  explicit TcpWrite(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::expected<std::size_t, LinkFailure>> write(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      boost::system::error_code ec;
      // This may take only part of the span; write_all comes back with the rest.
      const std::size_t n = socket_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (!ec) co_return n;
      if (ec != asio::error::would_block) co_return std::unexpected(socket_failure(ec));
      auto [wait] = co_await socket_->async_wait(tcp::socket::wait_write, kNoThrow);
      if (wait) co_return std::unexpected(socket_failure(wait));
    }
  }
  // The socket keeps no buffer of its own.
  asio::awaitable<std::expected<void, LinkFailure>> flush() override { co_return std::expected<void, LinkFailure>{}; }
  asio::awaitable<std::expected<void, LinkFailure>> finish() override {
    boost::system::error_code ec;
    socket_->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(socket_failure(ec));
    co_return std::expected<void, LinkFailure>{};
  }
  // Shuts both directions, so the TcpRead sharing this socket sees its input end as well.
  void reset(std::uint32_t) override {
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  std::shared_ptr<tcp::socket> socket_;
};

// The addresses a destination names, without a resolver for the loopback
// names and for literal addresses; empty: ask the resolver.
std::vector<asio::ip::address> fixed_addresses(std::string_view host) {
  // Both families are listed, IPv4 first, so a service that listens only on ::1 is reached by the
  // second attempt.
  if (host == "localhost") return {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  std::string_view literal = host;
  // "[::1]" becomes "::1", the form make_address parses. The size check comes first because front
  // and back are undefined on an empty view.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(literal), ec);
  if (ec) return {};
  return {address};
}

// Tries the endpoints one after another and keeps the first that connects; both halves of the
// returned connection hold that one socket.
class TcpTunnelConnector final : public TunnelConnector {
 public:
  asio::awaitable<std::expected<TunnelConnection, HostError>> connect(
      const kova::v1::TunnelConnect& destination) override {
    auto executor = co_await asio::this_coro::executor;
    // The cast keeps the low 16 bits, so 65,537 would turn into 1. run_tunnel_stream calls this
    // only after TunnelPolicy::allows has limited the port to 1 to 65,535.
    const auto port = static_cast<std::uint16_t>(destination.port());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : fixed_addresses(destination.host())) endpoints.emplace_back(address, port);
    if (endpoints.empty()) {
      tcp::resolver resolver(executor);
      auto [ec, results] =
          co_await resolver.async_resolve(destination.host(), std::to_string(port), tcp::resolver::numeric_service, kNoThrow);
      if (ec) co_return std::unexpected(HostError(HostError::Kind::Message, ec.message()));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    // Each failed attempt overwrites this, so the caller reads the reason of the last endpoint
    // tried; the initial value remains only when there was none to try.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
      // A fresh socket for each endpoint; the one from a failed attempt closes when its pointer
      // goes out of scope.
      auto socket = std::make_shared<tcp::socket>(executor);
      auto [ec] = co_await socket->async_connect(endpoint, kNoThrow);
      if (ec) {
        last = ec;
        continue;
      }
      boost::system::error_code ignored;
      // Small writes, such as single keystrokes, go out without waiting to be merged. The
      // connection works without the option, so a failure is ignored.
      socket->set_option(tcp::no_delay(true), ignored);
      boost::system::error_code blocking;
      // TcpRead and TcpWrite depend on this: on a blocking socket read_some and write_some would
      // hold the whole thread instead of returning would_block. A socket that refuses it is given
      // up for the next endpoint.
      socket->non_blocking(true, blocking);
      if (blocking) {
        last = blocking;
        continue;
      }
      co_return TunnelConnection{std::make_unique<TcpRead>(socket), std::make_unique<TcpWrite>(socket), nullptr};
    }
    co_return std::unexpected(HostError(HostError::Kind::Message, last.message()));
  }
};

}  // namespace

std::shared_ptr<TunnelConnector> make_tcp_tunnel_connector() { return std::make_shared<TcpTunnelConnector>(); }

}  // namespace kova_session
