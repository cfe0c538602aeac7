// A PCP and NAT-PMP gateway on a loopback UDP port. It answers only when the
// test calls serve(), so a test decides exactly which requests are answered
// and when; its epoch counts seconds of the given clock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kova_net/socket_addr.hpp"
#include "kova_rt/clock.hpp"

namespace kova_test {

class FakeNatGateway {
 public:
  struct Config {
    bool pcp = true;
    bool natpmp = true;
    kova_net::IpAddr external = kova_net::IpAddr::v4(203, 0, 113, 5);
    // The external port handed out; 0: the internal port.
    std::uint16_t external_port = 0;
    std::uint32_t max_lifetime = 3600;
  };

  struct Request {
    enum class Kind : std::uint8_t { PcpMap, NatPmpAddress, NatPmpMap, Other } kind = Kind::Other;
    std::uint16_t internal_port = 0;
    std::uint16_t suggested_port = 0;
    std::uint32_t lifetime = 0;
    std::array<std::uint8_t, 12> nonce{};
    kova_net::IpAddr client;  // PCP's client address field
  };

  FakeNatGateway(kova_rt::Clock& clock, Config config);
  ~FakeNatGateway();
  FakeNatGateway(const FakeNatGateway&) = delete;
  FakeNatGateway& operator=(const FakeNatGateway&) = delete;

  kova_net::SocketAddr addr() const { return addr_; }

  // Reads every queued request and answers it (or not, while drops are
  // left); the number read.
  std::size_t serve();
  // The next `n` requests are read and not answered.
  void drop_next(std::size_t n) { drops_ = n; }
  // A reboot: the epoch starts again from 0 and the next mappings get
  // `external_port`.
  void restart(std::uint16_t external_port);

  std::vector<Request> requests;
  Config config;

 private:
  std::uint32_t epoch() const;
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& req);

  kova_rt::Clock& clock_;
  int fd_ = -1;
  kova_net::SocketAddr addr_;
  kova_rt::Instant started_;
  std::uint32_t epoch_base_ = 5000;
  std::size_t drops_ = 0;
};

}  // namespace kova_test
