#include "kova_test/udp_delay_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace kova_test {
namespace {

int delay_socket_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A long link holds a whole flight; so must the proxy's sockets.
  const int size = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Held {
  std::chrono::steady_clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

UdpDelayProxy::UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way)
    : UdpDelayProxy(server, one_way, Losses{}) {}

UdpDelayProxy::UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way, Losses losses)
    : server_(server), one_way_(one_way), losses_(losses) {
  inside_ = delay_socket_on_loopback();
  outside_ = delay_socket_on_loopback();
  if (inside_ < 0 || outside_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(inside_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  inside_port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpDelayProxy::~UdpDelayProxy() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {inside_, outside_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void UdpDelayProxy::run() {
  using Clock = std::chrono::steady_clock;
  std::deque<Held> to_server, to_client;
  std::optional<sockaddr_in> client;
  std::array<std::uint8_t, 65536> buf;
  // One generator a direction, so what one side sends does not shift the
  // other side's draws.
  std::mt19937 up(losses_.seed), down(losses_.seed ^ 0x9e3779b9u);
  std::bernoulli_distribution lose(losses_.fraction);
  auto lost = [&](std::mt19937& rng) {
    if (losses_.fraction <= 0 || !lose(rng)) return false;
    ++lost_;
    return true;
  };
  while (!stop_) {
    auto now = Clock::now();
    // Both queues are in arrival order, so their fronts are the next due.
    auto send_due = [&](std::deque<Held>& q, int fd, const sockaddr_in& to) {
      while (!q.empty() && q.front().due <= now) {
        (void)::sendto(fd, q.front().bytes.data(), q.front().bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
        q.pop_front();
        ++forwarded_;
      }
    };
    send_due(to_server, outside_, server_);
    if (client) send_due(to_client, inside_, *client);
    Clock::time_point next = Clock::time_point::max();
    if (!to_server.empty()) next = to_server.front().due;
    if (!to_client.empty()) next = std::min(next, to_client.front().due);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::max<std::int64_t>(wait, 0));
    }
    pollfd fds[3] = {{inside_, POLLIN, 0}, {outside_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0) continue;
    now = Clock::now();
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(inside_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      client = from;
      if (lost(up)) continue;
      to_server.push_back({now + one_way_, {buf.begin(), buf.begin() + n}});
    }
    for (;;) {
      const ssize_t n = ::recv(outside_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      if (lost(down)) continue;
      to_client.push_back({now + one_way_, {buf.begin(), buf.begin() + n}});
    }
  }
}

}  // namespace kova_test
