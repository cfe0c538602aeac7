// Port mapping on the local gateway and the endpoint task that publishes its
// result as the `Mapped` candidate.
//
// A `PortMapper` keeps one UDP mapping for one local port and publishes the
// current external address as a watchable value; how it gets there (PCP,
// NAT-PMP or UPnP IGD, and its timing) is its own business.
// `run_upnp_mapping` only watches that value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kova_net/socket_addr.hpp"
#include "kova_rt/watch.hpp"

namespace kova_net {

class LocalAddrs;

// The event of a learned mapping, and the `via` text naming our client.
inline constexpr std::string_view kPortMapEvent = "kova.net.portmap";
inline constexpr std::string_view kPortMapVia = "kova-portmap";

enum class PortMapError : std::uint8_t {
  NoGateway,    // "no gateway found"
  Timeout,      // "gateway did not answer"
  Refused,      // "gateway refused the mapping"
  Unsupported,  // "gateway does not speak the protocol"
  Io,           // "socket error"
};
std::string_view error_text(PortMapError e) noexcept;

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // The current external IPv4 address and port, none until the gateway gave
  // one. The watch closes when the client stops.
  virtual kova_rt::watch::Receiver<std::optional<SocketAddr>> external() = 0;
};

class PortMapperFactory {
 public:
  virtual ~PortMapperFactory() = default;
  // A client for `local_port`; none for port 0.
  virtual std::unique_ptr<PortMapper> create(std::uint16_t local_port) = 0;
};

// What port mapping writes into the endpoint's shared state.
class MappingTarget {
 public:
  virtual ~MappingTarget() = default;
  virtual LocalAddrs& local_addrs() = 0;
  // A network event: a name and its fields.
  virtual void event(std::string_view name, std::span<const std::pair<std::string_view, std::string>> fields) = 0;
};

// Maps `quic_port` (and `lan_port` when not 0, only kept alive) and puts each
// external address the first client reports in place of the mapped
// candidate. Ends when that client's watch closes or the endpoint is gone.
boost::asio::awaitable<void> run_upnp_mapping(std::weak_ptr<MappingTarget> endpoint,
                                              std::shared_ptr<PortMapperFactory> factory, std::uint16_t quic_port,
                                              std::uint16_t lan_port);

}  // namespace kova_net
