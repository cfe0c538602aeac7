// Loopback TCP tunnels: the viewer opens a stream whose StreamOpen carries a
// TunnelConnect (host, port); the host checks the destination against the
// session's TunnelPolicy, connects through the session's TunnelConnector,
// answers with one TunnelResult frame and then copies bytes both ways until
// each side has ended. Each direction half-closes its target when its source
// ends, so a service that answers after the viewer finished sending still
// gets its answer through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_session/host/desktop_records.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

// Every pump reads into a buffer of its own of this size.
inline constexpr std::size_t kPumpBufferSize = 16'384;
// The largest TunnelResult frame, inclusive.
inline constexpr std::size_t kMaxTunnelResult = 1'024;

inline constexpr std::string_view kTunnelNotAllowed = "tunnel.destination_not_allowed";
inline constexpr std::string_view kTunnelUnavailable = "tunnel.unavailable";

// Where a session's tunnels may lead. Host names compare byte for byte, case
// included; the port must be 1 to 65,535 under every policy.
struct TunnelPolicy {
  enum class Kind : std::uint8_t {
    LoopbackOnly,  // "localhost", "127.0.0.1", "::1" or "[::1]", any port
    List,          // an entry with the same host and port 0 (any) or the same port
    Any,           // every destination
  };
  struct Entry {
    std::string host;
    std::uint16_t port = 0;  // 0: any port
  };
  Kind kind = Kind::LoopbackOnly;
  std::vector<Entry> entries;  // List only

  static TunnelPolicy loopback_only() { return {}; }
  static TunnelPolicy list(std::vector<Entry> entries) { return {Kind::List, std::move(entries)}; }
  static TunnelPolicy any() { return {Kind::Any, {}}; }

  bool allows(std::string_view host, std::uint32_t port) const;
};

// A TCP connection as two byte-stream halves (they share one socket; use
// both from one strand).
struct TunnelConnection {
  std::unique_ptr<ControlRecv> read;
  std::unique_ptr<ControlSend> write;
  // What the connection counts against its connector's budget; held until
  // the tunnel has ended.
  std::shared_ptr<void> hold;
};

// Opens the TCP connections of the session's tunnels.
class TunnelConnector {
 public:
  virtual ~TunnelConnector() = default;
  // Connects to `destination`; the error's display text goes to the viewer.
  virtual boost::asio::awaitable<std::expected<TunnelConnection, HostError>> connect(
      const kova::v1::TunnelConnect& destination) = 0;
  // The connector for one session's tunnels, when this one shares a budget
  // between sessions and counts each one's part; none: this one serves all.
  virtual std::shared_ptr<TunnelConnector> for_session() { return nullptr; }
};

// The connector on the runtime's TCP sockets. "localhost" is 127.0.0.1, then
// ::1, and "[::1]" is ::1: loopback names never go to a resolver (one could
// map them anywhere). Other names are resolved, each address tried in turn.
std::shared_ptr<TunnelConnector> make_tcp_tunnel_connector();

// A tunnel stream, from the decision to the end of both directions. Never
// fails the session: every failure ends this stream only.
boost::asio::awaitable<void> run_tunnel_stream(kova::v1::TunnelConnect destination, TunnelPolicy policy,
                                               std::shared_ptr<TunnelConnector> connector, LinkBiStream stream);

// The service's bytes to the viewer, until the service ends its side (or a
// read or write fails); then the viewer's stream is finished.
boost::asio::awaitable<void> run_tunnel_return_pump(std::unique_ptr<ControlRecv> service,
                                                    std::unique_ptr<ControlSend> viewer);

}  // namespace kova_session
