// The interface address list from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "kova_net/host_addrs.hpp"

namespace kova_net {
namespace {

class IfaddrsLister final : public InterfaceLister {
 public:
  // One entry per address, so an interface with several addresses appears several times under the
  // same name and index. nullopt means the query failed, while an empty vector means it found
  // nothing.
  std::optional<std::vector<InterfaceEntry>> list() override {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return std::nullopt;
    std::vector<InterfaceEntry> out;
    for (ifaddrs* it = head; it; it = it->ifa_next) {
      // getifaddrs may list an interface without an address.
      if (!it->ifa_addr || !it->ifa_name) continue;
      InterfaceEntry e;
      e.name = it->ifa_name;
      // The index is 0 if the interface disappeared after getifaddrs took its list.
      e.index = ::if_nametoindex(it->ifa_name);
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        std::memcpy(e.addr.bytes.data(), &sin->sin_addr, 4);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        e.addr.v6 = true;
        std::memcpy(e.addr.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        // Other families, such as the link-layer AF_PACKET entries, are skipped.
        continue;
      }
      out.push_back(std::move(e));
    }
    ::freeifaddrs(head);
    return out;
  }
};

}  // namespace

// Built on the first call and shared by all callers after that.
InterfaceLister& os_interfaces() {
  static IfaddrsLister lister;
  return lister;
}

}  // namespace kova_net
