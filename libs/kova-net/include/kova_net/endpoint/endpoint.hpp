// The host's network endpoint: `start_endpoint` binds the one UDP socket,
// puts the QUIC endpoint over its path socket, builds the relay TLS
// configurations and starts the endpoint's tasks; the shared endpoint state
// that those tasks and every connection attempt work on; and the handle
// through which the daemon's accept loop receives finished connections as
// `IncomingLink` records.
//
// References: the handle holds the state strongly, so do handshakes and
// attempts while they run; the endpoint's own tasks hold it weakly and end
// when it is gone. Releasing the state aborts those tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/signal/v1/server.kova.hpp"
#include "kova_net/attempt/attempt.hpp"
#include "kova_net/endpoint/signal_client.hpp"
#include "kova_net/host_addrs.hpp"
#include "kova_net/lan/mdns.hpp"
#include "kova_net/link.hpp"
#include "kova_net/net_error.hpp"
#include "kova_net/net_event_sink.hpp"
#include "kova_net/path_types.hpp"
#include "kova_net/udp_io.hpp"
#include "kova_net/quic/quic_config.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_net/tls/tls_client_config.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/task.hpp"

namespace boost::asio {
class io_context;
}
namespace kova_trust {
class DeviceIdentity;
class Signer;
}  // namespace kova_trust

namespace kova_net {

class PathSocket;
class PortMapperFactory;
class UpgradeHandle;  // an attempt's upgrade handle, defined with the upgrade

inline constexpr std::size_t kAcceptQueueCapacity = 16;
inline constexpr std::chrono::seconds kHandshakeDeadline{5};
inline constexpr std::chrono::seconds kAttemptDeadline{10};
// Direct handshakes in progress (from a validated request until the link is
// in the accept queue), in all and from one viewer address at most; the
// share of one address shrinks as more addresses hold seats.
inline constexpr std::size_t kMaxHandshakes = 64;
inline constexpr std::size_t kMaxHandshakesPerAddress = 32;

// The seats of the direct handshakes in progress. An address may hold its
// share: the seats divided among the addresses holding them (itself
// included), at most kMaxHandshakesPerAddress and at least one. A request
// from an address at its share is refused. When every seat is taken, a
// request from an address below its share takes the seat of the oldest
// handshake that has made no progress at the address holding the most
// seats, which is told through its seat's eviction notice; so a flood from a
// few addresses can never keep a viewer elsewhere out.
class HandshakeSeats {
 public:
  struct Ticket {
    std::uint64_t id = 0;
    // Notified (notify_one) when the seat was given to another handshake.
    std::shared_ptr<kova_rt::Notify> evicted;
  };
  // A seat for a handshake from `ip` starting at `now`; none when refused.
  std::optional<Ticket> take(const IpAddr& ip, Instant now);
  // The handshake completed: its seat is no longer taken from it.
  void progressed(std::uint64_t id);
  // Gives the seat back (nothing when it was taken away meanwhile).
  void give_back(std::uint64_t id);
  std::size_t in_progress() const;
  // Every handshake in progress gives its seat up (its ticket is notified).
  void cancel_all();
  // Seats held by handshakes from `ip`.
  std::size_t held_by(const IpAddr& ip) const;

 private:
  struct Seat {
    std::uint64_t id = 0;
    IpAddr ip;
    Instant since{};
    bool progressed = false;
    std::shared_ptr<kova_rt::Notify> evicted;
  };
  mutable std::mutex m_;
  std::uint64_t next_id_ = 0;
  std::vector<Seat> seats_;  // oldest first
};

// Starts an mDNS responder with `service` registered; the advertisement lasts
// as long as the returned handle.
using MdnsStart = std::function<std::expected<std::shared_ptr<void>, MdnsError>(MdnsService service)>;

namespace detail {
// What the endpoint's LAN, port-mapping and gathering tasks read of the
// shared state; defined with the start.
class EndpointViews;
}  // namespace detail

// Judges a viewer certificate (DER).
class ViewerCheck {
 public:
  virtual ~ViewerCheck() = default;
  virtual bool check(std::span<const std::uint8_t> certificate) = 0;
};

struct EndpointConfig {
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::shared_ptr<const kova_trust::Signer> signer;
  std::optional<std::vector<IpAddr>> host_address_list;
  std::optional<IpAddr> gateway;
  tls::TrustRoots trust{tls::TrustRoots::WebRoots{}};
  std::optional<SocketAddr> relay_proxy;
  std::shared_ptr<ViewerCheck> viewer_check;
  // Ready sockets to use instead of binding; the start takes them out.
  std::unique_ptr<UdpIo> socket;
  std::unique_ptr<UdpIo> lan_socket;
  bool lan = true;
  bool mdns = true;
  bool address_sharing = false;
  bool direct_accept = true;
};

struct EndpointInputs {
  // The runtime the endpoint's tasks run on; both must outlive the endpoint.
  boost::asio::io_context* ctx = nullptr;
  kova_rt::Clock* clock = nullptr;
  std::vector<SocketAddr> stun_servers;
  SocketAddr bind;
  std::shared_ptr<kova_trust::DeviceIdentity> identity;
  std::shared_ptr<NetEventSink> sink;
  std::shared_ptr<SignalClient> signal;
  std::uint16_t lan_probe_port = 0;
  bool port_mapping = false;
  EndpointConfig config;
  // Relay leg selection and the operations on a bound leg; a hook left empty
  // is the relay legs' own.
  RelayHooks relay;
  // Port-mapping clients; none: PCP, NAT-PMP and UPnP IGD on the default
  // gateway.
  std::shared_ptr<PortMapperFactory> port_mapper;
  // The mDNS responder; none: the real one (multicast on every interface).
  MdnsStart mdns;
};

// One connection handed to the session side.
struct IncomingLink {
  std::vector<std::uint8_t> viewer_cert;
  AttemptId attempt{};
  std::shared_ptr<UpgradeHandle> attempt_handle;
  std::shared_ptr<Link> link;
  RouteKind route = RouteKind::DirectInternet;
  bool vetted = false;
};

// The shared endpoint state.
struct EndpointState {
  ~EndpointState();

  boost::asio::io_context& ctx;
  kova_rt::Clock& clock;
  EndpointConfig config;
  std::vector<SocketAddr> stun_servers;
  std::shared_ptr<PathSocket> socket;
  std::shared_ptr<quic::Endpoint> quic;
  // The default server configuration of incoming connections.
  std::shared_ptr<const quic::ServerConfig> server_config;
  RelayContext relay;
  RelayHooks relay_hooks;
  StartingAddrs addrs;
  std::shared_ptr<LocalAddrs> local;
  std::atomic<std::uint16_t> lan_probe_port{0};
  std::shared_ptr<kova_trust::DeviceIdentity> identity;
  std::shared_ptr<NetEventSink> sink;
  kova_rt::mpsc::Sender<IncomingLink> accept_tx;
  // Cleared when the owner stops accepting: new requests are refused and no
  // handshake is completed any more.
  std::atomic<bool> admitting{true};
  kova_rt::Mutex accept_lock;  // one `accept` at a time waits on the receiver
  kova_rt::mpsc::Receiver<IncomingLink> accept_rx;
  std::shared_ptr<SignalClient> signal;
  RelayArrivals arrivals;
  AttemptTable attempts;
  HandshakeSeats handshakes;
  std::mutex tasks_m;
  std::vector<kova_rt::JoinHandle<void>> tasks;
  bool port_mapping = false;
  std::shared_ptr<PortMapperFactory> port_mapper;
  // The responder slot: the handle that keeps the mDNS advertisement.
  std::mutex mdns_m;
  std::shared_ptr<void> mdns;
  std::unique_ptr<detail::EndpointViews> views;

  // The device id to advertise and answer probes with: the configured one
  // (an empty one means none), else the one the signalling client is
  // registered under, else none.
  std::optional<std::string> device_id() const;

  // The host's own public key (DER SubjectPublicKeyInfo).
  std::vector<std::uint8_t> host_key() const;
  // Removes the attempt's table entry (only while it is `entry`) and its
  // relayed-arrival waiter.
  void remove_attempt(const AttemptId& id, const AttemptEntry* entry, const SocketAddr& alias);
};

class EndpointHandle {
 public:
  explicit EndpointHandle(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}
  // The next finished connection; none once the queue is closed.
  boost::asio::awaitable<std::optional<IncomingLink>> accept();
  // No viewer is admitted from now on: requests are refused with
  // CONNECTION_REFUSED and handshakes in progress are closed, so that a
  // viewer coming back learns at once that it must try elsewhere or later,
  // instead of completing a connection with a host that is going away.
  void stop_admitting();
  const std::shared_ptr<EndpointState>& state() const { return state_; }

 private:
  std::shared_ptr<EndpointState> state_;
};

// Brings the endpoint up without waiting on the network.
[[nodiscard]] std::expected<std::shared_ptr<EndpointHandle>, EndpointError> start_endpoint(EndpointInputs inputs);

// Routes offers, answers and trickled candidates to attempts.
boost::asio::awaitable<void> dispatch_signal_events(std::weak_ptr<EndpointState> state,
                                                    kova_rt::broadcast::Receiver<SignalEvent> events);
// Sorts the QUIC endpoint's requests: relayed arrivals to their attempts,
// direct ones (validated) to a handshake, the rest refused or retried.
boost::asio::awaitable<void> accept_incoming(std::weak_ptr<EndpointState> state);
// Completes one direct connection and hands it on; `seat` is the handshake
// seat taken for it, given back when the task ends.
boost::asio::awaitable<void> handshake_incoming(quic::Incoming request, std::shared_ptr<EndpointState> state,
                                                HandshakeSeats::Ticket seat);
// One connection attempt for one offer.
boost::asio::awaitable<void> drive_attempt(kova::signal::v1::IncomingOffer offer,
                                           std::shared_ptr<EndpointState> state);

}  // namespace kova_net
