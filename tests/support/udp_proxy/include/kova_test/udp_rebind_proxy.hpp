// A UDP proxy on loopback in front of one client, as a NAT is: the client
// sends to the proxy's inside port, and its datagrams leave for the server
// from the proxy's outside socket; what the server sends to that socket goes
// back to the client. `rebind` replaces the outside socket by a new one on a
// new port and closes the old, so the server sees the client's address
// change and what it still sends to the old port is lost, as after a NAT
// rebinding. The proxy runs on a thread of its own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kova_test {

class UdpRebindProxy {
 public:
  using Clock = std::chrono::steady_clock;

  // What the proxy loses on the way.
  struct Losses {
    // Each datagram, either way, is lost with this probability, drawn from
    // a generator seeded with `seed`.
    double fraction = 0.0;
    std::uint32_t seed = 1;
    // For this long after each rebinding, the server's datagrams of at
    // least `long_bytes` to the new port are lost too, as on a path that
    // loses its long ones for a while.
    std::chrono::milliseconds long_after_rebinding{0};
    std::size_t long_bytes = 1200;
  };

  // Forwards to `server` (IPv4, network byte order inside) from 127.0.0.1.
  explicit UdpRebindProxy(const sockaddr_in& server);
  UdpRebindProxy(const sockaddr_in& server, Losses losses);
  ~UdpRebindProxy();
  UdpRebindProxy(const UdpRebindProxy&) = delete;
  UdpRebindProxy& operator=(const UdpRebindProxy&) = delete;

  // The inside port the client sends to, on 127.0.0.1; 0 when the proxy
  // could not open its sockets.
  std::uint16_t inside_port() const { return inside_port_; }
  // The current outside port (the client's address as the server sees it).
  std::uint16_t outside_port() const { return outside_port_.load(); }

  // Changes the outside port now; returns once done.
  void rebind();

  // The client's next datagram also goes out from a third port of the
  // proxy's just ahead of itself, as a copy someone on the way sends on;
  // nothing sent to that port comes back. Returns that port.
  std::uint16_t copy_next_from_third();
  // The client's next datagram leaves from a passing port, and the ones
  // after it from the current outside port again, as a NAT that moves and
  // comes back. Returns the passing port.
  std::uint16_t flip_next();
  // Datagrams the server sent to a port of copies or a passing port.
  std::uint64_t sent_to_detours() const;

  struct Rebinding {
    Clock::time_point at;
    std::uint16_t port = 0;
    // When the client's first datagram left by the new port.
    std::optional<Clock::time_point> first_sent;
    // When the server's first datagram reached the new port.
    std::optional<Clock::time_point> first_reply;
    // The longest pause in what the server sends the client, from its last
    // datagram before the rebinding until 2 s after it (or the next
    // rebinding); and the same for media, datagrams of kMediaBytes or more.
    Clock::duration longest_gap{};
    Clock::duration longest_media_gap{};
  };
  static constexpr std::size_t kMediaBytes = 300;
  std::vector<Rebinding> rebindings() const;
  // Datagrams the server sent that reached the client.
  std::uint64_t delivered() const { return delivered_.load(); }
  // Datagrams the proxy lost, either way.
  std::uint64_t lost() const { return lost_.load(); }

 private:
  enum class Detour : int { None, Copy, Flip };

  void run();
  int open_outside();
  std::uint16_t arm(Detour d);

  sockaddr_in server_{};
  Losses losses_;
  int inside_ = -1;
  int outside_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t inside_port_ = 0;
  std::atomic<std::uint16_t> outside_port_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<int> rebind_asked_{0};
  std::atomic<int> rebind_done_{0};
  std::atomic<Detour> detour_{Detour::None};
  std::atomic<int> detour_fd_{-1};
  std::vector<int> detour_fds_;  // under m_; closed at the end
  mutable std::uint64_t detour_received_ = 0;  // under m_
  mutable std::mutex m_;
  std::vector<Rebinding> rebindings_;
  std::optional<Clock::time_point> last_delivery_;
  std::optional<Clock::time_point> last_media_;
  std::thread thread_;
};

}  // namespace kova_test
