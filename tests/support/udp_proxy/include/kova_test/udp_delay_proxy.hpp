// A UDP proxy on loopback that holds every datagram for a fixed time in each
// direction, as a long link does: the client sends to the proxy's inside
// port, the datagram leaves for the server from the proxy's outside socket
// `one_way` later, and what the server sends back reaches the client
// `one_way` later again. Nothing is reordered; with a loss fraction, each
// datagram either way is lost with that probability (seeded draws, one
// generator a direction). The proxy runs on a thread of its own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kova_test {

class UdpDelayProxy {
 public:
  // What the proxy loses on the way.
  struct Losses {
    double fraction = 0.0;
    std::uint32_t seed = 1;
  };

  // Forwards to `server` (IPv4, network byte order inside) from 127.0.0.1.
  UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way);
  UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way, Losses losses);
  ~UdpDelayProxy();
  UdpDelayProxy(const UdpDelayProxy&) = delete;
  UdpDelayProxy& operator=(const UdpDelayProxy&) = delete;

  // The inside port the client sends to, on 127.0.0.1; 0 when the proxy
  // could not open its sockets.
  std::uint16_t inside_port() const { return inside_port_; }
  // Datagrams forwarded in either direction.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  // Datagrams lost, either way.
  std::uint64_t lost() const { return lost_.load(); }

 private:
  void run();

  sockaddr_in server_{};
  std::chrono::microseconds one_way_;
  Losses losses_;
  int inside_ = -1;
  int outside_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t inside_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::thread thread_;
};

}  // namespace kova_test
