/*
 * Serves a Unix socket with blocking calls: an acceptor thread takes connections and gives each
 * its own thread, which reads length-prefixed requests and answers them. One mutex guards the
 * owner, the mode, the request log and the open descriptors; the setters change the first two and
 * then wake the watches that wait in handle.
 */
#include "kova_test/fake_broker.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kova_wire/compact/codec.hpp"

namespace kova_test {

namespace w = kova_wire::compact;

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
    // could end the test process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool send_frame(int fd, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 258 bytes gets the prefix 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return write_all(fd, out.data(), out.size());
}

bool send_reply(int fd, const w::BrokerReply& r) { return send_frame(fd, w::encode(r)); }

std::optional<w::BrokerRequest> read_request(int fd) {
  std::uint8_t h[4];
  if (!read_exact(fd, h, 4)) return std::nullopt;
  const std::uint32_t n = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  // Checked before the buffer is allocated; exactly 1,048,576 bytes still pass.
  if (n > 1'048'576) return std::nullopt;
  std::vector<std::uint8_t> body(n);
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  auto r = w::decode<w::BrokerRequest>(body);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

FakeBroker::FakeBroker(std::string path) : path_(std::move(path)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { serve(); });
}

FakeBroker::~FakeBroker() {
  stopping_ = true;
  {
    std::lock_guard lock(m_);
    // Makes a recv blocked on this descriptor return, so its thread can finish; the close stays
    // with handle.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Joined first because serve still polls listener_ and appends to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  for (auto& t : threads_) t.join();
  ::unlink(path_.c_str());
}

void FakeBroker::set_owner(std::optional<w::ConsoleIdentity> owner) {
  {
    std::lock_guard lock(m_);
    owner_ = std::move(owner);
  }
  cv_.notify_all();
}

void FakeBroker::set_mode(Mode m) {
  {
    std::lock_guard lock(m_);
    mode_ = m;
  }
  cv_.notify_all();
}

void FakeBroker::answer_always(bool on) {
  {
    std::lock_guard lock(m_);
    answer_always_ = on;
  }
  cv_.notify_all();
}

std::vector<w::BrokerRequest> FakeBroker::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

bool FakeBroker::wait_requests(std::size_t n) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

void FakeBroker::serve() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client connects.
    if (::poll(&p, 1, 50) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(m_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { handle(fd); });
  }
}

void FakeBroker::handle(int fd) {
  for (;;) {
    auto request = read_request(fd);
    if (!request) break;
    std::unique_lock lock(m_);
    requests_.push_back(*request);
    cv_.notify_all();
    if (mode_ == Mode::Silent) continue;
    if (auto* hello = std::get_if<w::BrokerHello>(&*request)) {
      const bool accept = mode_ != Mode::RefuseHello && hello->protocol == 7;
      lock.unlock();
      if (accept) send_reply(fd, w::BrokerAccepted{});
      else send_reply(fd, w::BrokerCode{1, "refused"});
      continue;
    }
    auto* watch = std::get_if<w::BrokerSession>(&*request);
    if (!watch) break;
    // In Serve mode the answer is held back until the owner differs from the one carried: with
    // owner A and a watch carrying A it sleeps, and set_owner(B) releases it with B.
    cv_.wait(lock, [&] { return stopping_ || mode_ != Mode::Serve || answer_always_ || owner_ != watch->owner; });
    if (stopping_) break;
    // Taking the mode resets it, so a fault hits one watch; of two waiting watches, the second
    // finds Serve again and goes on waiting unless another condition holds.
    const Mode mode = std::exchange(mode_, Mode::Serve);
    const auto owner = owner_;
    // Unlocked before sending, since a blocking send under the mutex would hold up the setters and
    // the other connections.
    lock.unlock();
    if (mode == Mode::CloseLink) break;
    if (mode == Mode::Garbage) {
      send_frame(fd, {0xff, 0xff, 0xff});
      continue;
    }
    if (mode == Mode::WrongVariant) {
      send_reply(fd, w::BrokerAccepted{});
      continue;
    }
    send_reply(fd, w::ConsoleOwner{owner});
  }
  std::lock_guard lock(m_);
  // Removed before the close and under the mutex: a closed number can be reused, and the
  // destructor could then shut down another descriptor.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace kova_test
