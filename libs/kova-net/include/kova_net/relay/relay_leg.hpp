// A bound relay leg: one allocation on a relay server, bound to one side of
// one channel, through which a viewer connection's packets travel (over UDP
// or a WebSocket), and what the legs share: the endpoint's relay context and
// the handle the path table keeps for a WebSocket leg.
//
// A leg has one owner at a time (its selection task, then the attempt's
// driver). Destroying it queues a close for the relay and cancels the leg's
// task 200 ms later, so the close normally goes out first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/relay/relay_control.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/watch.hpp"

namespace kova_net {

class PathSocket;
class UdpRelayLeg;
namespace quic {
class Endpoint;
}
namespace tls {
class TlsClientConfig;
}

// What the endpoint gives every relay leg it starts.
struct RelayContext {
  // An HTTP proxy that WebSocket legs reach their relay through with CONNECT.
  std::optional<SocketAddr> proxy;
  // TLS client configurations with the single protocols "kova-relay/1" (the
  // UDP leg's QUIC control connection) and "http/1.1" (the WebSocket leg).
  std::shared_ptr<const tls::TlsClientConfig> udp_tls;
  std::shared_ptr<const tls::TlsClientConfig> ws_tls;
  // The daemon's path socket (relayed-packet queue) and its QUIC endpoint.
  std::shared_ptr<PathSocket> socket;
  std::shared_ptr<quic::Endpoint> endpoint;
  // Runs the leg tasks; `clock` times binds, refreshes and the close delay.
  boost::asio::any_io_executor executor;
  kova_rt::Clock* clock = nullptr;
};

inline constexpr std::chrono::seconds kRelayBindWait{5};
inline constexpr std::chrono::seconds kRelayRefreshPeriod{30};
inline constexpr std::chrono::milliseconds kRelayCloseGrace{200};
inline constexpr std::size_t kWsLegQueueCapacity = 48;

// The WebSocket leg's outgoing packet queue as the path table sees it. The
// packets' buffers go round: the leg hands each back once it has framed it,
// and the next push copies into one of them, so a steady flow allocates
// nothing.
class WsPacketQueue final : public WsLegHandle {
 public:
  explicit WsPacketQueue(kova_rt::mpsc::Sender<std::vector<std::uint8_t>> tx) : tx_(std::move(tx)) {}
  bool try_push(std::span<const std::uint8_t> datagram) override;
  bool closed() const override { return closed_.load(std::memory_order_relaxed); }
  // A buffer the leg is done with, kept for a later push.
  void recycle(std::vector<std::uint8_t> buffer);
  // Datagrams refused because the queue was full (the sender waits and
  // tries again) and dropped because the leg was gone.
  std::uint64_t refused_full() const { return full_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  kova_rt::mpsc::Sender<std::vector<std::uint8_t>> tx_;
  std::mutex pool_mutex_;
  std::vector<std::vector<std::uint8_t>> pool_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> full_{0}, dropped_{0};
};

struct RelayLeg {
  enum class Kind : std::uint8_t { Udp = 0, WebSocket = 1 };
  struct Udp {
    std::shared_ptr<UdpRelayLeg> leg;
  };
  struct WebSocket {
    std::string url;
    std::shared_ptr<WsPacketQueue> packets;
  };

  std::variant<Udp, WebSocket> transport;
  std::vector<std::uint8_t> allocation;  // 16 bytes
  std::optional<std::uint32_t> max_kbps;
  std::optional<SocketAddr> observed_addr;
  kova_rt::watch::Receiver<bool> peer_ready;
  std::uint32_t side = 0;
  std::uint16_t channel = 0;
  kova_rt::mpsc::Sender<RelayControl> control;
  std::shared_ptr<std::atomic<std::uint64_t>> refresh_counter;
  kova_rt::JoinHandle<void> task;
  // Where the close delay runs.
  boost::asio::any_io_executor executor;
  kova_rt::Clock* clock = nullptr;

  RelayLeg(std::variant<Udp, WebSocket> transport, RelayBinding binding, kova_rt::watch::Receiver<bool> peer_ready,
           kova_rt::mpsc::Sender<RelayControl> control, std::shared_ptr<std::atomic<std::uint64_t>> counter,
           boost::asio::any_io_executor executor, kova_rt::Clock& clock);
  RelayLeg(const RelayLeg&) = delete;
  RelayLeg& operator=(const RelayLeg&) = delete;
  // Queues the close and cancels the task after the grace delay.
  ~RelayLeg();

  Kind kind() const { return static_cast<Kind>(transport.index()); }
  // "udp" or "wss".
  std::string_view kind_name() const;
  // Queues one refresh with the next counter value; dropped when the task ended.
  void send_refresh();
};

}  // namespace kova_net
