/*
 * Answers STUN requests on a loopback UDP socket from a thread of its own, in a way the mode
 * selects. run() receives each datagram, counts it and, by mode, has answer() reply at once, reply
 * from the second socket or reply with an error, or it keeps the request for release() or ignores
 * it. The mode, mapped address, held requests and count are shared with the caller's threads under
 * m_. The destructor stops the thread through a pipe and joins it before closing descriptors.
 */
#include "kova_test/fake_stun_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "kova_net/stun/stun_codec.hpp"

namespace kova_net::testing {

namespace {

// Port and flow info come out in host order, while the address bytes stay in network order. A
// family other than AF_INET is read as IPv6.
SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  SocketAddr a;
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    a.ip.v6 = false;
    std::memcpy(a.ip.bytes.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  } else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
    a.scope_id = s6->sin6_scope_id;
    a.flowinfo = ntohl(s6->sin6_flowinfo);
  }
  return a;
}

// Returns the length of the family's own struct, which bind and sendto need. Clearing the whole
// storage first leaves the fields not set here, such as the IPv6 flow info, at zero.
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!a.ip.v6) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, a.ip.bytes.data(), 4);
    s4->sin_port = htons(a.port);
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  s6->sin6_family = AF_INET6;
  std::memcpy(&s6->sin6_addr, a.ip.bytes.data(), 16);
  s6->sin6_port = htons(a.port);
  s6->sin6_scope_id = a.scope_id;
  return sizeof(sockaddr_in6);
}

// Asks for port 0, so the kernel picks a free one, and reads the choice back into `bound`. The
// caller owns the descriptor.
int bind_loopback(bool v6, SocketAddr& bound) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake STUN server: socket failed");
  SocketAddr want = *SocketAddr::parse(v6 ? "[::1]:0" : "127.0.0.1:0");
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(want, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("fake STUN server: bind failed");
  // getsockname takes the room available in `len` and overwrites it with the size used, so it is
  // reset from the bind length.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = from_sockaddr(ss);
  return fd;
}

}  // namespace

FakeStunServer::FakeStunServer(Mode mode, bool v6) : mode_(mode) {
  fd_ = bind_loopback(v6, addr_);
  SocketAddr other;
  // Its port differs from the one clients send to, which is what Mode::WrongPort needs; the
  // address itself is not kept.
  other_fd_ = bind_loopback(v6, other);
  if (::pipe(wake_) != 0) throw std::runtime_error("fake STUN server: pipe failed");
  // Started last, because run() uses both the socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

FakeStunServer::~FakeStunServer() {
  char c = 'q';
  (void)!::write(wake_[1], &c, 1);
  // run() must have returned before its descriptors are closed below.
  thread_.join();
  for (int fd : {fd_, other_fd_, wake_[0], wake_[1]}) ::close(fd);
}

void FakeStunServer::set_mapped(SocketAddr mapped) {
  std::lock_guard lock(m_);
  mapped_ = mapped;
}

void FakeStunServer::set_mode(Mode mode) {
  std::lock_guard lock(m_);
  mode_ = mode;
}

void FakeStunServer::release() {
  // The requests are taken out under the lock but answered outside it, since answer() locks m_
  // itself.
  std::vector<Held> held;
  {
    std::lock_guard lock(m_);
    held.swap(held_);
  }
  // Held requests get the mapped address in force now, not the one at their arrival.
  for (const auto& h : held) answer(fd_, h, false);
}

std::size_t FakeStunServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

// Returns true at once if the count is already there, false if the timeout passes first. Datagrams
// that are not valid STUN count too.
bool FakeStunServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
}

// Drops anything that does not decode as a STUN request without a reply. Must be called without m_
// held.
void FakeStunServer::answer(int fd, const Held& h, bool error) {
  auto req = decode_stun(h.request);
  if (!req || req->cls != StunClass::Request) return;
  std::vector<StunAttr> attrs;
  SocketAddr mapped;
  {
    std::lock_guard lock(m_);
    // Without set_mapped the client is told its true source address, as a real server would do.
    mapped = mapped_.value_or(h.src);
  }
  if (error)
    attrs.emplace_back(stun::ErrorCode{400, "Bad Request"});
  else
    attrs.emplace_back(stun::XorMappedAddress{mapped});
  // The request's transaction id is echoed, since the client matches the response by it.
  auto bytes = encode_stun(error ? StunClass::Error : StunClass::Success, req->id, attrs, {.integrity_key = {}, .fingerprint = true});
  if (!bytes) return;
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(h.src, ss);
  (void)::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

void FakeStunServer::run() {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the socket, so a stop wins over datagrams still waiting.
    if (fds[1].revents) return;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n <= 0) continue;
    Held h{from_sockaddr(ss), std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
    Mode mode;
    {
      std::lock_guard lock(m_);
      // Count, mode and held list change under one lock: once wait_requests sees request n, its
      // mode is settled and, in Hold, release() will find it. The reply itself may still be on its
      // way.
      ++requests_;
      mode = mode_;
      if (mode == Mode::Hold) held_.push_back(h);
    }
    cv_.notify_all();
    switch (mode) {
      case Mode::Answer: answer(fd_, h, false); break;
      case Mode::WrongPort: answer(other_fd_, h, false); break;
      case Mode::Error: answer(fd_, h, true); break;
      case Mode::Hold:
      case Mode::Silent: break;
    }
  }
}

}  // namespace kova_net::testing
