// The UDP relay leg: a QUIC control connection ("kova-relay/1") from the
// host's own endpoint to the relay, one bidirectional stream of framed
// `RelayControl` messages, and a data plane of sealed UDP packets whose keys
// are exported from that connection's TLS session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_net/net_error.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/relay/relay_control.hpp"
#include "kova_net/relay/relay_leg.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

// Label of the data-key export; the relay derives its keys with it too.
inline constexpr std::string_view kRelayDataExporterLabel = "EXPORTER-kova-relay-data-v1";
// Largest read from the control stream at once.
inline constexpr std::size_t kRelayControlReadChunk = 2048;

// Why a write on the control stream failed.
enum class RelayStreamError : std::uint8_t {
  Closed,          // "relay control stream closed"
  Reset,           // "relay control stream reset"
  Stopped,         // "relay control stream stopped"
  ConnectionLost,  // "relay connection lost"
};
std::string_view text(RelayStreamError e);

// The control stream as the leg sees it (a QUIC stream in the daemon, a
// memory pipe in tests). Reads and writes may run at the same time, one of
// each.
class RelayStream {
 public:
  virtual ~RelayStream() = default;
  // Bytes read (at least one), or nothing at the end or on a failure.
  virtual boost::asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> out) = 0;
  // The whole buffer, or why it could not be written.
  virtual boost::asio::awaitable<std::expected<void, RelayStreamError>> write_all(
      std::span<const std::uint8_t> data) = 0;
  // Ends the connection beneath (application code 0, no reason).
  virtual void close() = 0;
};

// The next control message, or nothing when the stream ended, a read failed
// or a frame did not decode (the reader is then failed).
boost::asio::awaitable<std::optional<RelayControl>> read_relay_control(RelayStream& stream, RelayFrameReader& reader);

// A task that reads the control stream and queues each message; the last item
// is nothing (end, failure, undecodable frame). The task is aborted when the
// inbox goes.
struct RelayControlInbox {
  kova_rt::mpsc::Receiver<std::optional<RelayControl>> rx;
  kova_rt::JoinHandle<void> reader;

  RelayControlInbox(RelayControlInbox&&) noexcept = default;
  RelayControlInbox& operator=(RelayControlInbox&&) noexcept = default;
  RelayControlInbox(kova_rt::mpsc::Receiver<std::optional<RelayControl>> r, kova_rt::JoinHandle<void> h)
      : rx(std::move(r)), reader(std::move(h)) {}
  ~RelayControlInbox() { reader.abort(); }
};
RelayControlInbox start_control_reader(std::shared_ptr<RelayStream> stream, const boost::asio::any_io_executor& ex);

// The control connection's own transport settings.
TransportConfig relay_control_transport();

// The two data-key contexts: allocation | side byte | direction (0 send, 1 receive).
std::vector<std::uint8_t> relay_key_context(std::span<const std::uint8_t> allocation, std::uint32_t side,
                                            std::uint8_t direction);

// Sends the bind, waits for its answer (5 s per wait, restarted by a
// peer-ready notice) and judges it. On success the binding and whether the
// peer was ready already.
struct UdpBindResult {
  RelayBinding binding;
  bool peer_ready = false;
};
boost::asio::awaitable<std::expected<UdpBindResult, EndpointError>> udp_relay_bind(
    RelayStream& stream, RelayControlInbox& inbox, std::span<const std::uint8_t> ticket, kova_rt::Clock& clock);

// The leg's task after the bind: refreshes every 30 s (the first 30 s after
// the start), writes what the `control` queue brings, watches the relay's
// messages; ends on a relay error, an empty message, the end of the stream,
// a closed queue or a failed write, and closes the connection.
struct UdpChannelState {
  std::shared_ptr<RelayStream> stream;
  RelayControlInbox inbox;
  std::vector<std::uint8_t> allocation;
  std::uint32_t side = 0;
  std::uint16_t channel = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  kova_rt::mpsc::Receiver<RelayControl> control;
  kova_rt::watch::Sender<bool> peer_ready;
};
boost::asio::awaitable<void> run_udp_relay_channel(UdpChannelState state, kova_rt::Clock& clock);

// Builds the leg from a stream that has bound: spawns its task on `ctx`.
std::shared_ptr<RelayLeg> start_udp_leg(std::shared_ptr<RelayStream> stream, RelayControlInbox inbox,
                                        UdpBindResult bound, std::shared_ptr<UdpRelayLeg> data,
                                        const RelayContext& ctx);

// The whole connect: relay address, QUIC handshake, stream, bind, keys, task.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayLeg>, EndpointError>> connect_udp_relay(
    std::string udp, std::string ws, std::vector<std::uint8_t> ticket, RelayContext ctx);

}  // namespace kova_net
