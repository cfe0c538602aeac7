#include "kova_session/streams/tunnel.hpp"

#include <array>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kova_rt/task.hpp"
#include "kova_session/streams/stream_framing.hpp"

namespace kova_session {

namespace {

constexpr std::array<std::string_view, 4> kLoopbackHosts = {"localhost", "127.0.0.1", "::1", "[::1]"};

bool valid_port(std::uint32_t port) { return port >= 1 && port <= 65'535; }

// Writes the answer frame; false when it could not be written whole.
boost::asio::awaitable<bool> write_result(ControlSend& viewer, std::string_view error) {
  kova::v1::TunnelResult result;
  if (error.empty()) {
    result.set_ok(true);
  } else {
    result.set_error(std::string(error));
  }
  auto frame = encode_frame(result, kMaxTunnelResult);
  if (!frame) co_return false;
  auto written = co_await write_all(viewer, frame_bytes(*frame));
  co_return written.has_value();
}

// Copies `from` into `to` until `from` ends or either side fails; each
// chunk is flushed once written.
boost::asio::awaitable<void> copy_stream(ControlRecv& from, ControlSend& to) {
  std::vector<std::uint8_t> buffer(kPumpBufferSize);
  for (;;) {
    auto n = co_await from.read(buffer);
    if (!n || *n == 0) co_return;
    auto written = co_await write_all(to, std::span(buffer).first(*n));
    if (!written) co_return;
    auto flushed = co_await to.flush();
    if (!flushed) co_return;
  }
}

}  // namespace

bool TunnelPolicy::allows(std::string_view host, std::uint32_t port) const {
  if (!valid_port(port)) return false;
  switch (kind) {
    case Kind::LoopbackOnly:
      for (std::string_view h : kLoopbackHosts) {
        if (host == h) return true;
      }
      return false;
    case Kind::List:
      for (const Entry& e : entries) {
        if (e.host == host && (e.port == 0 || e.port == port)) return true;
      }
      return false;
    case Kind::Any: return true;
  }
  return false;
}

boost::asio::awaitable<void> run_tunnel_return_pump(std::unique_ptr<ControlRecv> service,
                                                    std::unique_ptr<ControlSend> viewer) {
  co_await copy_stream(*service, *viewer);
  (void)co_await viewer->finish();
}

boost::asio::awaitable<void> run_tunnel_stream(kova::v1::TunnelConnect destination, TunnelPolicy policy,
                                               std::shared_ptr<TunnelConnector> connector, LinkBiStream stream) {
  if (!stream.send || !stream.recv) co_return;
  // 1-3. The decision, then the connection.
  std::string error;
  std::optional<TunnelConnection> connection;
  if (!policy.allows(destination.host(), destination.port())) {
    error = kTunnelNotAllowed;
  } else if (!connector) {
    error = kTunnelUnavailable;
  } else {
    auto connected = co_await connector->connect(destination);
    if (connected) {
      connection = std::move(*connected);
    } else {
      error = connected.error().display();
    }
  }
  // 4. The answer; a viewer that cannot take it gets nothing more.
  const bool answered = co_await write_result(*stream.send, error);
  if (!answered) co_return;
  // 5. Refused: the stream ends here.
  if (!connection) {
    (void)co_await stream.send->finish();
    co_return;
  }
  // 6. Both directions. The return pump shares the socket with this task, so
  // it runs on the same strand; it ends with this task if this one is
  // aborted.
  auto back = kova_rt::spawn(co_await boost::asio::this_coro::executor,
                             run_tunnel_return_pump(std::move(connection->read), std::move(stream.send)),
                             "tunnel-return");
  struct AbortOnExit {
    kova_rt::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{back};
  co_await copy_stream(*stream.recv, *connection->write);
  // The service sees the viewer's end of input and may still answer.
  (void)co_await connection->write->finish();
  connection->write.reset();
  stream.recv.reset();
  (void)co_await back.join();
}

}  // namespace kova_session
