/*
 * Forwards between one client and the server on a single thread, which alone replaces the outside
 * socket. rebind() raises a counter, wakes that thread and waits for a second counter to catch up;
 * arm() opens an extra socket and leaves a detour for run() to use on a coming client datagram. m_
 * guards the rebinding records and the detour sockets, and the other values shared between threads
 * are atomic. The destructor joins the thread before it closes any socket.
 */
#include "kova_test/udp_rebind_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace kova_test {
namespace {

// How far a detoured datagram runs ahead of the next one by the usual port.
constexpr auto kDetourLead = std::chrono::milliseconds(20);

// Returns a descriptor or -1. Non-blocking, so the drain loops in run() end once the socket is
// empty.
int bound_loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

UdpRebindProxy::UdpRebindProxy(const sockaddr_in& server) : UdpRebindProxy(server, Losses{}) {}

UdpRebindProxy::UdpRebindProxy(const sockaddr_in& server, Losses losses) : server_(server), losses_(losses) {
  inside_ = bound_loopback_socket();
  outside_ = open_outside();
  // On failure inside_port_ stays 0 and no thread starts, which rebind() checks for.
  if (inside_ < 0 || outside_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  inside_port_ = port_of(inside_);
  thread_ = std::thread([this] { run(); });
}

UdpRebindProxy::~UdpRebindProxy() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {inside_, outside_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  // Detour sockets stay open until now, so that what the server sends to them queues up for
  // sent_to_detours() to count.
  for (int fd : detour_fds_) ::close(fd);
}

// Returns 0 and arms nothing if no socket can be opened. Arming again before the detour is used
// replaces it.
std::uint16_t UdpRebindProxy::arm(Detour d) {
  const int fd = bound_loopback_socket();
  if (fd < 0) return 0;
  {
    std::lock_guard lock(m_);
    detour_fds_.push_back(fd);
  }
  // Stored before detour_, because run() takes detour_ first and then loads the descriptor; the
  // other order could pair a new detour with an old socket.
  detour_fd_ = fd;
  detour_ = d;
  return port_of(fd);
}

std::uint16_t UdpRebindProxy::copy_next_from_third() { return arm(Detour::Copy); }
std::uint16_t UdpRebindProxy::flip_next() { return arm(Detour::Flip); }

std::uint64_t UdpRebindProxy::sent_to_detours() const {
  std::lock_guard lock(m_);
  std::uint64_t n = 0;
  for (int fd : detour_fds_) {
    int queued = 0;
    // Longer datagrams are cut to this size, but each read still removes exactly one, so the count
    // holds.
    std::array<std::uint8_t, 2048> buf;
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++queued;
    n += static_cast<std::uint64_t>(queued);
  }
  // Reading empties the sockets, so the total is kept across calls.
  return detour_received_ += n;
}

int UdpRebindProxy::open_outside() {
  const int fd = bound_loopback_socket();
  if (fd >= 0) outside_port_ = port_of(fd);
  return fd;
}

void UdpRebindProxy::rebind() {
  // Without the thread nothing would advance rebind_done_, and the wait below would not end.
  if (!thread_.joinable()) return;
  // Concurrent callers get different tickets: the one with 3 returns once three requests have been
  // handled.
  const int ticket = ++rebind_asked_;
  (void)!::write(wake_[1], "r", 1);
  while (rebind_done_.load() < ticket) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::vector<UdpRebindProxy::Rebinding> UdpRebindProxy::rebindings() const {
  std::lock_guard lock(m_);
  return rebindings_;
}

void UdpRebindProxy::run() {
  // The latest sender on the inside port. Until there is one, the server's datagrams are discarded
  // without counting as lost.
  std::optional<sockaddr_in> client;
  std::array<std::uint8_t, 65536> buf;
  std::mt19937 rng(losses_.seed);
  std::bernoulli_distribution lose(losses_.fraction);
  // Both directions draw from one generator, so the losses depend on the order in which datagrams
  // are handled.
  auto lost = [&] {
    if (losses_.fraction <= 0 || !lose(rng)) return false;
    ++lost_;
    return true;
  };
  while (!stop_) {
    if (rebind_done_.load() < rebind_asked_.load()) {
      // The old mapping goes at once: what the server still sends to it is
      // refused by the kernel, as a NAT drops it.
      const int fresh = bound_loopback_socket();
      // The old socket is still open at this point, so the kernel cannot give its port to the new
      // one. If no new socket could be opened, the old one stays in use.
      if (fresh >= 0) {
        ::close(outside_);
        outside_ = fresh;
        outside_port_ = port_of(fresh);
        std::lock_guard lock(m_);
        rebindings_.push_back(Rebinding{Clock::now(), outside_port_.load(), std::nullopt, std::nullopt});
      }
      // Raised even when opening failed, so rebind() still returns, and after the record is added,
      // so rebindings() shows it by then.
      ++rebind_done_;
    }
    std::array<pollfd, 3> fds{pollfd{inside_, POLLIN, 0}, pollfd{outside_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    // The limit of 100 ms bounds the delay for a request whose wake byte an earlier turn has
    // already read.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[2].revents != 0) {
      // Left unread, the bytes would make every later poll return at once.
      while (::read(wake_[0], buf.data(), buf.size()) > 0) {
      }
    }
    // Client to server, from the current outside port.
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(inside_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      client = from;
      // A datagram lost here leaves the detour armed for the next one.
      if (lost()) continue;
      // Taking and clearing in one step lets a detour serve a single datagram.
      const Detour d = detour_.exchange(Detour::None);
      if (d != Detour::None) {
        (void)::sendto(detour_fd_.load(), buf.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
        // What follows from the usual port comes a moment later, so that the
        // server has begun to check the other address when it arrives
        // rather than reading both in one batch.
        std::this_thread::sleep_for(kDetourLead);
        // A flipped datagram leaves by the passing port only; a copied one goes on to be sent
        // again from the usual port.
        if (d == Detour::Flip) continue;
      }
      (void)::sendto(outside_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&server_),
                     sizeof server_);
      std::lock_guard lock(m_);
      if (!rebindings_.empty() && !rebindings_.back().first_sent) rebindings_.back().first_sent = Clock::now();
    }
    // Server to client.
    for (;;) {
      const ssize_t n = ::recv(outside_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      if (!client || lost()) continue;
      {
        const auto now = Clock::now();
        std::lock_guard lock(m_);
        // With a period of 500 ms and the default 1200 bytes, a 1200-byte datagram 300 ms after
        // the rebinding is lost and one of 1199 passes. Skipping the lines below keeps it out of
        // the delivery times, so the measured gap grows.
        if (static_cast<std::size_t>(n) >= losses_.long_bytes && !rebindings_.empty() &&
            now - rebindings_.back().at < losses_.long_after_rebinding) {
          ++lost_;
          continue;
        }
        const bool media = static_cast<std::size_t>(n) >= kMediaBytes;
        if (!rebindings_.empty()) {
          Rebinding& r = rebindings_.back();
          if (!r.first_reply) r.first_reply = now;
          if (now - r.at < std::chrono::seconds(2)) {
            // last_delivery_ survives a rebinding, so the first gap spans it: a delivery 10 ms
            // before and the next 40 ms after give 50 ms.
            if (last_delivery_) r.longest_gap = std::max(r.longest_gap, now - *last_delivery_);
            if (media && last_media_) r.longest_media_gap = std::max(r.longest_media_gap, now - *last_media_);
          }
        }
        last_delivery_ = now;
        if (media) last_media_ = now;
      }
      ++delivered_;
      (void)::sendto(inside_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&*client),
                     sizeof *client);
    }
  }
}

}  // namespace kova_test
