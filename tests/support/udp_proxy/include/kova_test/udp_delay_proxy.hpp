// A UDP proxy on loopback that holds every datagram for a fixed time in each
// direction, as a long link does: a client sends to the proxy's inside
// port, the datagram leaves for the server from an outside socket of that
// client's own `one_way` later, and what the server sends back reaches the
// client `one_way` later again. Several clients may share the proxy, and
// with it the link: each is known by its address, and the server sees each
// at an outside port of its own. Nothing is reordered; with a loss
// fraction, each datagram either way is lost with that probability (seeded
// draws, one generator a direction). A direction may also be a bottleneck:
// it carries so many bits a second, its datagrams of every client queue for
// it in arrival order, and one that would wait longer than the queue holds
// is dropped (drop-tail). The proxy runs on a thread of its own.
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
  // A direction's bottleneck; 0 bits a second: none.
  struct Bottleneck {
    std::uint64_t bits_per_second = 0;
    // The longest a datagram waits for the link before it goes.
    std::chrono::microseconds queue{0};
  };
  struct Wire {
    std::chrono::microseconds one_way{0};
    Losses losses;
    Bottleneck to_client;
    Bottleneck to_server;
  };

  // Forwards to `server` (IPv4, network byte order inside) from 127.0.0.1.
  UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way);
  UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way, Losses losses);
  UdpDelayProxy(const sockaddr_in& server, Wire wire);
  ~UdpDelayProxy();
  UdpDelayProxy(const UdpDelayProxy&) = delete;
  UdpDelayProxy& operator=(const UdpDelayProxy&) = delete;

  // The inside port the clients send to, on 127.0.0.1; 0 when the proxy
  // could not open its sockets.
  std::uint16_t inside_port() const { return inside_port_; }
  // Datagrams forwarded in either direction.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  // Datagrams lost, either way.
  std::uint64_t lost() const { return lost_.load(); }
  // Datagrams a full bottleneck queue dropped, either way.
  std::uint64_t queue_drops() const { return queue_drops_.load(); }

 private:
  void run();

  sockaddr_in server_{};
  Wire wire_;
  int inside_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t inside_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> queue_drops_{0};
  std::thread thread_;
};

}  // namespace kova_test
