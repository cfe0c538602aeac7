// UPnP IGD through libminiupnpc: WANIPConnection AddPortMapping and
// GetExternalIPAddress on the gateway's control URL.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <array>
#include <mutex>
#include <string>

#include "kova_net/portmap/port_map_client.hpp"
#include "kova_net/random.hpp"

namespace kova_net {

namespace {

// "ConflictInMappingEntry": another host holds the external port.
constexpr int kConflictInMappingEntry = 718;
// "OnlyPermanentLeasesSupported": the IGD takes a lease of 0 only.
constexpr int kOnlyPermanentLeases = 725;
constexpr int kDiscoveryMs = 2000;
// External ports asked for in one call: the suggested one, then random
// ones while the gateway reports a conflict.
constexpr int kPortTries = 8;
constexpr std::uint16_t kLowestRandomPort = 1024;

std::uint16_t random_port() {
  return static_cast<std::uint16_t>(kLowestRandomPort + random_u64() % (65536u - kLowestRandomPort));
}

class MiniupnpcGateway final : public UpnpGateway {
 public:
  explicit MiniupnpcGateway(std::optional<std::string> root_url) : root_url_(std::move(root_url)) {}
  ~MiniupnpcGateway() override { forget(); }

  std::expected<SocketAddr, PortMapError> map(std::uint16_t port, std::uint16_t external_port,
                                              std::uint32_t lifetime_s) override {
    // One call at a time: both ports' clients may share this gateway.
    std::lock_guard lock(m_);
    if (!found_ && !discover()) return std::unexpected(PortMapError::NoGateway);
    std::uint16_t ext = external_port != 0 ? external_port : port;
    int rc = UPNPCOMMAND_UNKNOWN_ERROR;
    for (int i = 0; i < kPortTries; ++i) {
      rc = add(port, ext, lifetime_s);
      if (rc != kConflictInMappingEntry) break;
      ext = random_port();
    }
    if (rc != UPNPCOMMAND_SUCCESS) {
      // A gateway that no longer answers is looked for again next time.
      if (rc < 0) forget();
      return std::unexpected(PortMapError::Refused);
    }
    std::array<char, 64> ip_text{};
    const int ip_rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip_text.data());
    if (ip_rc != UPNPCOMMAND_SUCCESS) {
      if (ip_rc < 0) forget();
      return std::unexpected(PortMapError::Refused);
    }
    auto ip = IpAddr::parse(ip_text.data());
    if (!ip || ip->v6 || ip->is_unspecified()) return std::unexpected(PortMapError::Refused);
    return SocketAddr{.ip = *ip, .port = ext};
  }

 private:
  // Finds the IGD once; its URLs serve every later mapping and renewal.
  bool discover() {
    int found = 0;
    if (root_url_) {
      found = UPNP_GetIGDFromUrl(root_url_->c_str(), &urls_, &data_, lan_.data(), static_cast<int>(lan_.size()));
    } else {
      int err = 0;
      UPNPDev* devs = upnpDiscover(kDiscoveryMs, nullptr, nullptr, 0, 0, 2, &err);
      if (devs) {
        found = UPNP_GetValidIGD(devs, &urls_, &data_, lan_.data(), static_cast<int>(lan_.size())) == 1 ? 1 : 0;
        freeUPNPDevlist(devs);
      }
    }
    if (found != 1) {
      if (urls_.controlURL) FreeUPNPUrls(&urls_);
      urls_ = {};
      return false;
    }
    found_ = true;
    return true;
  }

  void forget() {
    if (urls_.controlURL) FreeUPNPUrls(&urls_);
    urls_ = {};
    data_ = {};
    found_ = false;
  }

  int add(std::uint16_t port, std::uint16_t ext, std::uint32_t lifetime_s) {
    const std::string in = std::to_string(port);
    const std::string out = std::to_string(ext);
    const std::string lease = std::to_string(lifetime_s);
    int rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, out.c_str(), in.c_str(), lan_.data(),
                                 "kova", "UDP", nullptr, lease.c_str());
    if (rc == kOnlyPermanentLeases)
      rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, out.c_str(), in.c_str(), lan_.data(), "kova",
                               "UDP", nullptr, "0");
    return rc;
  }

  std::optional<std::string> root_url_;
  std::mutex m_;
  bool found_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
  std::array<char, 64> lan_{};
};

}  // namespace

std::shared_ptr<UpnpGateway> miniupnpc_gateway(std::optional<std::string> root_url) {
  return std::make_shared<MiniupnpcGateway>(std::move(root_url));
}

}  // namespace kova_net
