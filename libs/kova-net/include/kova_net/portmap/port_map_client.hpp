// The port-mapping client: keeps one UDP mapping for one local port on the
// local gateway, trying PCP, then NAT-PMP, then UPnP IGD, renews it at half
// its lifetime and publishes the external address.
//
// PCP and NAT-PMP share one socket towards the gateway's port 5351, and the
// whole schedule (retransmits, renewals, retries) runs on the given clock.
// UPnP calls block, so they run on a thread of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kova_net/portmap/port_map.hpp"
#include "kova_net/portmap/port_map_codec.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/task.hpp"

namespace boost::asio {
class io_context;
}
namespace kova_rt {
class Clock;
}

namespace kova_net {

// A UPnP Internet Gateway Device. Calls block.
class UpnpGateway {
 public:
  virtual ~UpnpGateway() = default;
  // Maps UDP `port` of this host, asking for `external_port` (0: the same
  // port) and for other external ports while another host holds it; the
  // external address.
  virtual std::expected<SocketAddr, PortMapError> map(std::uint16_t port, std::uint16_t external_port,
                                                      std::uint32_t lifetime_s) = 0;
};

// The IGD at `root_url` (its root description), or, without one, the first
// found by SSDP discovery on the local network. It is looked for once and
// again only after its control URL stopped answering.
std::shared_ptr<UpnpGateway> miniupnpc_gateway(std::optional<std::string> root_url = std::nullopt);

struct PortMapOptions {
  // The PCP and NAT-PMP server; none: the default route's gateway, port 5351.
  std::optional<SocketAddr> gateway;
  // none: no UPnP.
  std::shared_ptr<UpnpGateway> upnp;
  bool pcp = true;
  bool natpmp = true;
  std::uint32_t lifetime_s = 7200;
  // First wait for an answer; doubled on each of the further sends.
  std::chrono::milliseconds first_timeout{250};
  std::uint32_t sends = 4;
  // After every protocol failed: first pause, doubled up to the cap.
  std::chrono::seconds retry{60};
  std::chrono::seconds retry_cap{1800};
};

class GatewayPortMapper final : public PortMapper {
 public:
  // Starts the client's task on `ctx` for `local_port` (not 0). `clock` must
  // outlive the client.
  GatewayPortMapper(boost::asio::io_context& ctx, kova_rt::Clock& clock, std::uint16_t local_port,
                    PortMapOptions options);
  // Stops the task; the watch closes.
  ~GatewayPortMapper() override;

  kova_rt::watch::Receiver<std::optional<SocketAddr>> external() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  kova_rt::JoinHandle<void> task_;
};

class GatewayPortMapperFactory final : public PortMapperFactory {
 public:
  GatewayPortMapperFactory(boost::asio::io_context& ctx, kova_rt::Clock& clock, PortMapOptions options)
      : ctx_(ctx), clock_(clock), options_(std::move(options)) {}
  std::unique_ptr<PortMapper> create(std::uint16_t local_port) override;

 private:
  boost::asio::io_context& ctx_;
  kova_rt::Clock& clock_;
  PortMapOptions options_;
};

}  // namespace kova_net
