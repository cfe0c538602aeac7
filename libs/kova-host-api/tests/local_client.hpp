// The client side of the control socket for tests: raw blocking I/O on a
// socket descriptor, with real-time guards so a lost answer fails rather
// than hangs; and a scripted request handler.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "kova_host_api/server.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/timer.hpp"
#include "kova_wire/local/frame.hpp"

namespace local_test {

using kova::local::v1::LocalEvent;
using kova::local::v1::LocalFrame;
using kova::local::v1::LocalRequest;
using kova::local::v1::LocalResponse;

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends raw payload bytes with their length prefix.
inline bool send_payload(int fd, std::string_view payload) {
  auto framed = kova_wire::local::frame_bytes(payload, 1u << 30);
  return framed && write_all(fd, *framed);
}

inline bool send_request(int fd, LocalRequest request) {
  LocalFrame frame;
  frame.set_request(std::move(request));
  return send_payload(fd, frame.encode(kova_wire::Profile::Preserving));
}

inline LocalRequest hello(std::uint64_t id, std::uint32_t major = 1) {
  LocalRequest r;
  r.set_id(id);
  r.mutable_hello()->set_major_(major);
  return r;
}
inline LocalRequest snapshot(std::uint64_t id) {
  LocalRequest r;
  r.set_id(id);
  r.mutable_get_snapshot();
  return r;
}
inline LocalRequest subscribe(std::uint64_t id) {
  LocalRequest r;
  r.set_id(id);
  r.mutable_subscribe();
  return r;
}

// Reads exactly `n` bytes; false at end of input or after `timeout` of real time.
inline bool read_exact(int fd, char* out, std::size_t n, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The next frame, or nullopt at end of input (or when none comes in time).
inline std::optional<LocalFrame> read_frame(int fd,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  unsigned char head[4];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 4, timeout)) return std::nullopt;
  const std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
  std::string payload(n, '\0');
  if (!read_exact(fd, payload.data(), n, timeout)) return std::nullopt;
  auto frame = LocalFrame::decode(payload, kova_wire::Profile::Preserving);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

inline std::optional<LocalResponse> read_response(int fd) {
  auto frame = read_frame(fd);
  if (!frame || !frame->has_response()) return std::nullopt;
  return frame->response();
}

// True when the peer closed its sending direction (within `timeout`).
inline bool at_end(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // A peer that closes with our bytes unread resets the connection instead.
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// True when nothing at all arrives within `wait` of real time.
inline bool quiet_for(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

inline std::string fallback(const LocalResponse& r) { return r.has_error() ? r.error().text().fallback() : ""; }

// Answers hello and subscribe at once; other requests as `mode` says.
class ScriptedHandler final : public kova_host_api::server::LocalHandler {
 public:
  enum class Mode { Answer, Gated, Never, Fail };

  explicit ScriptedHandler(kova_rt::Clock& clock) : clock_(&clock) {}

  boost::asio::awaitable<LocalResponse> handle(kova_host_api::server::LocalPeer,
                                               LocalRequest request) override {
    LocalResponse r;
    r.set_id(999999);  // the session puts the request's id in
    if (request.has_hello()) {
      r.mutable_hello();
      co_return r;
    }
    if (request.has_subscribe()) {
      r.mutable_mutation();
      co_return r;
    }
    entered.fetch_add(1);
    switch (mode.load()) {
      case Mode::Answer:
        break;
      case Mode::Gated:
        co_await gate.notified();
        break;
      case Mode::Never:
        co_await kova_rt::sleep_for(*clock_, std::chrono::hours(24 * 365));
        break;
      case Mode::Fail:
        throw std::runtime_error("scripted handler failure");
    }
    r.mutable_snapshot();
    co_return r;
  }

  kova_rt::mpsc::Receiver<LocalEvent> subscribe(const kova_host_api::server::LocalPeer&,
                                                std::shared_ptr<kova_host_api::writer::QueueCounters>) override {
    auto [tx, rx] = kova_rt::mpsc::channel<LocalEvent>(1024);
    LocalEvent first;  // already waiting when the subscription starts
    first.set_sequence(1);
    (void)tx.try_send(std::move(first));
    std::lock_guard lock(m);
    events = std::move(tx);
    return std::move(rx);
  }

  bool wait_entered(int n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (entered.load() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<int> entered{0};
  kova_rt::Notify gate;
  std::mutex m;
  std::optional<kova_rt::mpsc::Sender<LocalEvent>> events;

 private:
  kova_rt::Clock* clock_;
};

}  // namespace local_test
