#include "kova_host/worker/tunnel_connector.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "kova_host/worker/descriptors.hpp"

namespace kova_host::worker {

namespace {

kova_session::HostError tunnels_unavailable() {
  return kova_session::HostError(kova_session::HostError::Kind::Message, std::string(kova_session::kTunnelUnavailable));
}

// The tunnels one session holds (connected or connecting).
struct SessionShare {
  std::atomic<std::size_t> held{0};
};

// One tunnel's place in its session's share, from before its connect until
// the tunnel has ended.
struct HeldTunnel {
  explicit HeldTunnel(std::shared_ptr<SessionShare> s) : share(std::move(s)) { ++share->held; }
  ~HeldTunnel() { --share->held; }
  HeldTunnel(const HeldTunnel&) = delete;
  HeldTunnel& operator=(const HeldTunnel&) = delete;
  std::shared_ptr<SessionShare> share;
};

// Connects through `inner` once the tunnel's descriptor is claimed, leaving
// free the reserve, the tunnels' headroom and `keep_more` besides.
boost::asio::awaitable<std::expected<kova_session::TunnelConnection, kova_session::HostError>> bounded_connect(
    kova_session::TunnelConnector& inner, const kova::v1::TunnelConnect& destination, std::size_t keep_more) {
  // Held until the connection is made (or has failed): from then on the
  // process's own count shows its socket.
  auto claim = descriptors::claim_descriptors(
      1, descriptors::kDescriptorReserve + descriptors::kTunnelHeadroom + keep_more);
  if (!claim) co_return std::unexpected(tunnels_unavailable());
  co_return co_await inner.connect(destination);
}

// One session's tunnels: each new one must leave free (past the reserve and
// the headroom) as many descriptors as the session's tunnels already hold for
// every other viewer the host admits, so that one session takes at most its
// fair share of what is spare (all of it when the host admits one viewer)
// and the other sessions' terminals, transfers and tunnels keep the rest.
class SessionTunnels final : public kova_session::TunnelConnector {
 public:
  SessionTunnels(std::shared_ptr<kova_session::TunnelConnector> inner, std::function<std::uint32_t()> viewers)
      : inner_(std::move(inner)), viewers_(std::move(viewers)) {}

  boost::asio::awaitable<std::expected<kova_session::TunnelConnection, kova_session::HostError>> connect(
      const kova::v1::TunnelConnect& destination) override {
    const std::size_t held = share_->held.load();
    const std::size_t others = std::max<std::uint32_t>(viewers_(), 1) - 1;
    auto place = std::make_shared<HeldTunnel>(share_);
    auto connected = co_await bounded_connect(*inner_, destination, held * others);
    if (connected) connected->hold = std::move(place);
    co_return connected;
  }

 private:
  std::shared_ptr<kova_session::TunnelConnector> inner_;
  std::function<std::uint32_t()> viewers_;
  std::shared_ptr<SessionShare> share_ = std::make_shared<SessionShare>();
};

class DescriptorBoundTunnels final : public kova_session::TunnelConnector {
 public:
  DescriptorBoundTunnels(std::shared_ptr<kova_session::TunnelConnector> inner, std::function<std::uint32_t()> viewers)
      : inner_(std::move(inner)), viewers_(std::move(viewers)) {}

  boost::asio::awaitable<std::expected<kova_session::TunnelConnection, kova_session::HostError>> connect(
      const kova::v1::TunnelConnect& destination) override {
    co_return co_await bounded_connect(*inner_, destination, 0);
  }

  std::shared_ptr<kova_session::TunnelConnector> for_session() override {
    return std::make_shared<SessionTunnels>(inner_, viewers_);
  }

 private:
  std::shared_ptr<kova_session::TunnelConnector> inner_;
  std::function<std::uint32_t()> viewers_;
};

}  // namespace

std::shared_ptr<kova_session::TunnelConnector> descriptor_bound_tunnels(
    std::shared_ptr<kova_session::TunnelConnector> inner, std::function<std::uint32_t()> viewers) {
  return std::make_shared<DescriptorBoundTunnels>(std::move(inner), std::move(viewers));
}

}  // namespace kova_host::worker
