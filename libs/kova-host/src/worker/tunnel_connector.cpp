#include "kova_host/worker/tunnel_connector.hpp"

#include <string>
#include <utility>

#include "kova_host/worker/descriptors.hpp"

namespace kova_host::worker {

namespace {

class DescriptorBoundTunnels final : public kova_session::TunnelConnector {
 public:
  explicit DescriptorBoundTunnels(std::shared_ptr<kova_session::TunnelConnector> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::expected<kova_session::TunnelConnection, kova_session::HostError>> connect(
      const kova::v1::TunnelConnect& destination) override {
    // Held until the connection is made (or has failed): from then on the
    // process's own count shows its socket.
    auto claim = descriptors::claim_descriptors(1, descriptors::kDescriptorReserve + descriptors::kTunnelHeadroom);
    if (!claim) {
      co_return std::unexpected(
          kova_session::HostError(kova_session::HostError::Kind::Message, std::string(kova_session::kTunnelUnavailable)));
    }
    co_return co_await inner_->connect(destination);
  }

 private:
  std::shared_ptr<kova_session::TunnelConnector> inner_;
};

}  // namespace

std::shared_ptr<kova_session::TunnelConnector> descriptor_bound_tunnels(
    std::shared_ptr<kova_session::TunnelConnector> inner) {
  return std::make_shared<DescriptorBoundTunnels>(std::move(inner));
}

}  // namespace kova_host::worker
