// A TLS stream over a TCP socket for Asio, on a GnuTLS session: the async
// handshake, read_some, write_some and shutdown, so that Beast's WebSocket
// stream (or anything that takes an Asio stream) runs over the host's one TLS
// stack and its configurations and verifiers.
//
// The session talks to memory buffers, never to the socket: records the
// library wants to send are collected and written by the operation that
// produced them, and received bytes are handed to the library when it asks.
// One read and one write may be in flight at once, as with any Asio stream;
// the handshake and the shutdown run alone. Start every operation of one
// stream from one strand (or a one-thread context).
//
// A TLS 1.2 handshake without the extended master secret (RFC 7627) is
// refused: without it a keying-material export is not unique to the
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "kova_net/tls/tls.hpp"

namespace kova_net::tls {

// GnuTLS error codes (negative numbers) as error codes; message() is the
// library's text.
const boost::system::error_category& gnutls_category();

// Failures of the stream itself.
enum class StreamErrc {
  HandshakeEof = 1,        // "tls handshake eof"
  NoExtendedMasterSecret,  // "TLS 1.2 without extended master secret"
  Truncated,               // "TLS stream truncated"
};
const boost::system::error_category& stream_category();
boost::system::error_code make_error_code(StreamErrc e);

// A client configuration for servers of the public web (signalling): TLS 1.2
// and 1.3 with the library's default suites, no client certificate, standard
// path verification against `roots` (name, validity, chain) and `alpn`.
class WebClientConfig : public std::enable_shared_from_this<WebClientConfig> {
 public:
  // "no root trust anchors were provided" for an empty store.
  [[nodiscard]] static std::expected<std::shared_ptr<const WebClientConfig>, TlsError> create(
      std::shared_ptr<const RootStore> roots, std::vector<std::string> alpn);
  ~WebClientConfig();

  // A client session checking the server against `server_name` (a DNS name or
  // an IP address; sent as SNI when it is a name).
  [[nodiscard]] std::expected<TlsSession, TlsError> new_session(std::string_view server_name) const;

 private:
  struct Core;
  explicit WebClientConfig(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // `session` is a configured client or server session; the stream owns both.
  TlsStream(boost::asio::ip::tcp::socket socket, TlsSession session);
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  executor_type get_executor();
  next_layer_type& next_layer();
  lowest_layer_type& lowest_layer() { return next_layer(); }
  gnutls_session_t native_handle() const;

  // void(error_code)
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_handshake(DoneHandler(std::move(handler))); }, token);
  }

  // void(error_code, std::size_t); reads into the first non-empty buffer.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            if (boost::asio::mutable_buffer(*it).size() > 0) {
              first = *it;
              break;
            }
          }
          start_read(first, ReadHandler(std::move(handler)));
        },
        token, buffers);
  }

  // void(error_code, std::size_t); sends up to one record of the buffers.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::vector<std::uint8_t> data(std::min<std::size_t>(boost::asio::buffer_size(b), kMaxRecord));
          boost::asio::buffer_copy(boost::asio::buffer(data), b);
          start_write(std::move(data), ReadHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Coalescing for a writer with many small messages: after cork(), writes
  // only collect their bytes and complete at once; async_uncork seals what
  // was collected in as few records as fit and hands them to the socket in
  // one write, after any write already on its way. void(error_code); a
  // failure there is the failure of the writes it carried.
  void cork();
  template <class Token>
  auto async_uncork(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_uncork(DoneHandler(std::move(handler))); }, token);
  }

  // For a writer that frames its own messages and has them ready at once:
  // seals `plain` in as few records as fit and, when no write is on its way,
  // hands them to the socket right here, without a trip through the
  // executor. True when the socket took everything; false when some records
  // wait, and async_flush then ends once they are written.
  [[nodiscard]] std::expected<bool, boost::system::error_code> write_now(std::span<const std::uint8_t> plain);
  // Writes what waits (after any write already on its way); void(error_code).
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(DoneHandler(std::move(handler))); }, token);
  }

  // Sends close_notify; void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_shutdown(DoneHandler(std::move(handler))); }, token);
  }

  // After the handshake.
  std::optional<std::string> alpn() const;
  bool is_tls13() const;
  // Keying material (RFC 5705 / RFC 8446 7.5) with no context at all (absent,
  // which TLS 1.2 tells apart from an empty one).
  [[nodiscard]] std::expected<void, TlsError> export_keying_material(std::span<std::uint8_t> out,
                                                                     std::string_view label) const;

  static constexpr std::size_t kMaxRecord = 16384;

  // The shared state of the stream and its operations (opaque).
  struct State;

 private:
  void start_handshake(DoneHandler handler);
  void start_read(boost::asio::mutable_buffer dst, ReadHandler handler);
  void start_write(std::vector<std::uint8_t> data, ReadHandler handler);
  void start_uncork(DoneHandler handler);
  void start_flush(DoneHandler handler);
  void start_shutdown(DoneHandler handler);
  // Shared with the operations in flight, which may outlive the stream.
  std::shared_ptr<State> state_;
};

// Beast's WebSocket closing handshake ends the layer below with these.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type /*role*/, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown([&stream, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
    boost::system::error_code ignored;
    stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    stream.next_layer().close(ignored);
    std::move(h)(ec);
  });
}

}  // namespace kova_net::tls

template <>
struct boost::system::is_error_code_enum<kova_net::tls::StreamErrc> : std::true_type {};
