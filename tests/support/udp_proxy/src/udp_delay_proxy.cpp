/*
 * Carries datagrams between one inside socket and an outside socket for each client address, all
 * on one thread. Each turn of run() sends what is due, sleeps until the next due time or new
 * input, then drains the sockets; a datagram passes the loss draw, then its Direction, which sets
 * its due time or drops it. Clients, queues and link state live in run() and need no lock; the
 * counters and stop flag are atomic because other threads use them.
 */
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

using Clock = std::chrono::steady_clock;

// What a datagram costs a bottleneck beyond its payload: its IPv4 and UDP
// headers.
constexpr std::size_t kHeaderBytes = 28;

// Returns a descriptor on a port the kernel picks, or -1. It must be non-blocking, because run()
// reads each socket until a read fails.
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

// `client` is an index into run()'s client list. That list only grows, so the index stays valid
// when the vector moves its elements.
struct Held {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
  std::size_t client = 0;
};

struct Client {
  sockaddr_in address{};
  int outside = -1;
};

// Both sides are in network byte order, so they compare without conversion.
bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One direction of the wire: its bottleneck, then the delay.
class Direction {
 public:
  Direction(const UdpDelayProxy::Bottleneck& b, std::chrono::microseconds one_way) : b_(b), one_way_(one_way) {}

  // When a datagram of `bytes` that came at `now` arrives at the far end;
  // none when the bottleneck's queue has no room for it.
  std::optional<Clock::time_point> due(Clock::time_point now, std::size_t bytes) {
    if (b_.bits_per_second == 0) return now + one_way_;
    // It goes once the link has sent everything queued before it.
    const Clock::time_point start = std::max(now, busy_until_);
    // Only the wait before sending counts, not the datagram's own sending time. With a 10 ms queue
    // and a link busy for 12 ms more, the datagram is dropped and busy_until_ stays as it was, so
    // it costs no link time.
    if (start - now > b_.queue) return std::nullopt;
    // A payload of 1222 bytes makes 1250 with headers, or 10,000 bits: 10 ms at 1,000,000 bits a
    // second.
    const double seconds = static_cast<double>((bytes + kHeaderBytes) * 8) / static_cast<double>(b_.bits_per_second);
    busy_until_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return busy_until_ + one_way_;
  }

 private:
  UdpDelayProxy::Bottleneck b_;
  std::chrono::microseconds one_way_;
  // When the link will have sent all it accepted. The initial value lies in the past, so the first
  // datagram starts at once.
  Clock::time_point busy_until_{};
};

}  // namespace

UdpDelayProxy::UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way)
    : UdpDelayProxy(server, Wire{one_way, {}, {}, {}}) {}

UdpDelayProxy::UdpDelayProxy(const sockaddr_in& server, std::chrono::microseconds one_way, Losses losses)
    : UdpDelayProxy(server, Wire{one_way, losses, {}, {}}) {}

UdpDelayProxy::UdpDelayProxy(const sockaddr_in& server, Wire wire) : server_(server), wire_(wire) {
  inside_ = delay_socket_on_loopback();
  // A failure here leaves inside_port_ at 0 and no thread running; the destructor copes with
  // either state.
  if (inside_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(inside_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  inside_port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpDelayProxy::~UdpDelayProxy() {
  // Set before the wake byte, so the woken thread sees it. run() never reads the byte, so the pipe
  // stays readable and ppoll cannot block again.
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {inside_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void UdpDelayProxy::run() {
  std::deque<Held> to_server, to_client;
  std::vector<Client> clients;
  // Large enough for any UDP datagram, so none is cut short.
  std::array<std::uint8_t, 65536> buf;
  Direction up(wire_.to_server, wire_.one_way), down(wire_.to_client, wire_.one_way);
  // One generator a direction, so what one side sends does not shift the
  // other side's draws.
  std::mt19937 up_rng(wire_.losses.seed), down_rng(wire_.losses.seed ^ 0x9e3779b9u);
  std::bernoulli_distribution lose(wire_.losses.fraction);
  auto lost = [&](std::mt19937& rng) {
    // With no loss fraction the generator is not drawn from at all.
    if (wire_.losses.fraction <= 0 || !lose(rng)) return false;
    ++lost_;
    return true;
  };
  // Copies the datagram out of `buf`, which the next read overwrites, and queues it unless the
  // bottleneck refuses it.
  auto hold = [&](std::deque<Held>& q, Direction& d, Clock::time_point now, std::size_t n, std::size_t client) {
    const auto due = d.due(now, n);
    if (!due) {
      ++queue_drops_;
      return;
    }
    q.push_back({*due, {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)}, client});
  };
  std::vector<pollfd> fds;
  while (!stop_) {
    auto now = Clock::now();
    // Both queues are in arrival order, so their fronts are the next due.
    while (!to_server.empty() && to_server.front().due <= now) {
      const Held& h = to_server.front();
      (void)::sendto(clients[h.client].outside, h.bytes.data(), h.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      // `h` refers to this element, so it is removed only after the send.
      to_server.pop_front();
      ++forwarded_;
    }
    while (!to_client.empty() && to_client.front().due <= now) {
      const Held& h = to_client.front();
      const sockaddr_in& to = clients[h.client].address;
      (void)::sendto(inside_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      to_client.pop_front();
      ++forwarded_;
    }
    Clock::time_point next = Clock::time_point::max();
    if (!to_server.empty()) next = to_server.front().due;
    if (!to_client.empty()) next = std::min(next, to_client.front().due);
    timespec wait{};
    // A null timeout makes ppoll wait for input alone when nothing is held.
    timespec* timeout = nullptr;
    if (next != Clock::time_point::max()) {
      const auto ns = std::max<std::int64_t>(std::chrono::nanoseconds(next - now).count(), 0);
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &wait;
    }
    // Built anew each turn, as the last one may have added clients.
    fds.assign({{inside_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    for (const auto& c : clients) fds.push_back({c.outside, POLLIN, 0});
    if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) continue;
    // One arrival time serves the whole batch. It never goes back between turns, so due times in
    // each queue never decrease, which the sends from the front rely on.
    now = Clock::now();
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(inside_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A negative result ends the drain; an empty datagram gives 0 and is forwarded like the
      // others.
      if (n < 0) break;
      auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return same(c.address, from); });
      if (it == clients.end()) {
        const int outside = delay_socket_on_loopback();
        // This datagram is discarded, but the client is not recorded, so its next one tries again.
        if (outside < 0) continue;
        clients.push_back({from, outside});
        // push_back may have moved the elements, so the iterator is taken again.
        it = clients.end() - 1;
      }
      // Drawn before the bottleneck, so a lost datagram takes no link time. The client keeps its
      // new outside port even if its first datagram is lost.
      if (lost(up_rng)) continue;
      hold(to_server, up, now, static_cast<std::size_t>(n), static_cast<std::size_t>(it - clients.begin()));
    }
    for (std::size_t c = 0; c < clients.size(); ++c) {
      for (;;) {
        const ssize_t n = ::recv(clients[c].outside, buf.data(), buf.size(), 0);
        if (n < 0) break;
        if (lost(down_rng)) continue;
        hold(to_client, down, now, static_cast<std::size_t>(n), c);
      }
    }
  }
  // run() owns the outside sockets. Datagrams still held at the stop are discarded.
  for (const auto& c : clients) ::close(c.outside);
}

}  // namespace kova_test
