// UPnP IGD through libminiupnpc: WANIPConnection AddPortMapping and
// GetExternalIPAddress on the gateway's control URL.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <array>
#include <mutex>
#include <string>

#include "kova_net/port_map_client.hpp"

namespace kova_net {

namespace {

// "OnlyPermanentLeasesSupported": the IGD takes a lease of 0 only.
constexpr int kOnlyPermanentLeases = 725;
// How long one discovery waits for answers, in milliseconds.
constexpr int kDiscoveryMs = 2000;

// Finds the gateway afresh on each call and keeps no URLs between calls, so the mutex and the
// optional root URL are its whole state.
class MiniupnpcGateway final : public UpnpGateway {
 public:
  explicit MiniupnpcGateway(std::optional<std::string> root_url) : root_url_(std::move(root_url)) {}

  std::expected<SocketAddr, PortMapError> map(std::uint16_t port, std::uint32_t lifetime_s) override {
    // One call at a time: both ports' clients may share this gateway.
    std::lock_guard lock(m_);
    // Zeroed so that controlURL is null when nothing was found, which the cleanup below tests.
    UPNPUrls urls{};
    IGDdatas data{};
    std::array<char, 64> lan{};
    int found = 0;
    if (root_url_) {
      // A known root URL skips the multicast discovery and its wait.
      found = UPNP_GetIGDFromUrl(root_url_->c_str(), &urls, &data, lan.data(), static_cast<int>(lan.size()));
    } else {
      int err = 0;
      UPNPDev* devs = upnpDiscover(kDiscoveryMs, nullptr, nullptr, 0, 0, 2, &err);
      if (devs) {
        // Only 1 means a connected gateway; other nonzero codes describe devices that cannot be
        // used here, so they are folded into 0.
        found = UPNP_GetValidIGD(devs, &urls, &data, lan.data(), static_cast<int>(lan.size())) == 1 ? 1 : 0;
        freeUPNPDevlist(devs);
      }
    }
    if (found != 1) {
      // A rejected device may still have filled the URLs, so they are freed on this path too.
      if (urls.controlURL) FreeUPNPUrls(&urls);
      return std::unexpected(PortMapError::NoGateway);
    }
    auto r = add(urls, data, lan.data(), port, lifetime_s);
    FreeUPNPUrls(&urls);
    return r;
  }

 private:
  static std::expected<SocketAddr, PortMapError> add(const UPNPUrls& urls, const IGDdatas& data, const char* lan,
                                                     std::uint16_t port, std::uint32_t lifetime_s) {
    const std::string p = std::to_string(port);
    std::string lease = std::to_string(lifetime_s);
    // The external and internal ports are the same, and the null remote host admits any sender.
    int rc = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, p.c_str(), p.c_str(), lan, "kova",
                                 "UDP", nullptr, lease.c_str());
    // Asked for 3600 seconds, such a gateway answers 725, and the same request is repeated with
    // lease "0".
    if (rc == kOnlyPermanentLeases) {
      rc = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, p.c_str(), p.c_str(), lan, "kova", "UDP",
                               nullptr, "0");
    }
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(PortMapError::Refused);
    std::array<char, 64> ext{};
    if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext.data()) != UPNPCOMMAND_SUCCESS)
      return std::unexpected(PortMapError::Refused);
    auto ip = IpAddr::parse(ext.data());
    if (!ip || ip->v6 || ip->is_unspecified()) return std::unexpected(PortMapError::Refused);
    return SocketAddr{.ip = *ip, .port = port};
  }

  std::optional<std::string> root_url_;
  std::mutex m_;
};

}  // namespace

std::shared_ptr<UpnpGateway> miniupnpc_gateway(std::optional<std::string> root_url) {
  return std::make_shared<MiniupnpcGateway>(std::move(root_url));
}

}  // namespace kova_net
