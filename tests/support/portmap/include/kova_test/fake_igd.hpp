// A UPnP Internet Gateway Device on loopback: serves its root description
// and answers the WANIPConnection SOAP actions AddPortMapping and
// GetExternalIPAddress, on a thread of its own. Reached by URL only (no
// SSDP). An external port mapped to another client or internal port is
// refused with error 718; the same client asking again renews its entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova_test {

class FakeIgd {
 public:
  struct Mapping {
    std::string external_port;
    std::string internal_port;
    std::string internal_client;
    std::string protocol;
    std::string lease;
  };

  explicit FakeIgd(std::string external_ip = "198.51.100.7");
  ~FakeIgd();
  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  // The URL of the root description.
  std::string root_url() const;
  std::vector<Mapping> mappings() const;
  // An entry of another host on the LAN for `external_port`.
  void add_foreign(std::uint16_t external_port);
  // How often the root description was fetched (once per discovery).
  int descriptions() const;
  // AddPortMapping requests, refused ones included.
  int add_requests() const;

  // Refuse leases other than 0 with error 725, as many IGDs do.
  std::atomic<bool> only_permanent{false};

 private:
  void serve();
  std::string handle(const std::string& request);

  std::string external_ip_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<Mapping> mappings_;
  int descriptions_ = 0;
  int add_requests_ = 0;
  std::thread thread_;
};

}  // namespace kova_test
