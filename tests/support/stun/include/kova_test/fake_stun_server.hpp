// A STUN server on loopback for tests: answers Binding requests with the
// source it saw (or a scripted address), late, from a wrong port, with an
// error, or not at all. Runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kova_net/socket_addr.hpp"

namespace kova_net::testing {

class FakeStunServer {
 public:
  enum class Mode : std::uint8_t {
    Answer,     // at once, from the server's port
    Hold,       // keep requests until release()
    WrongPort,  // at once, from another port of the same host
    Silent,     // never
    Error,      // a Binding error response (400)
  };

  // Binds 127.0.0.1:0 (or [::1]:0 when `v6`).
  explicit FakeStunServer(Mode mode, bool v6 = false);
  ~FakeStunServer();
  FakeStunServer(const FakeStunServer&) = delete;
  FakeStunServer& operator=(const FakeStunServer&) = delete;

  SocketAddr addr() const { return addr_; }
  // Reported instead of the request's source when set.
  void set_mapped(SocketAddr mapped);
  void set_mode(Mode mode);
  // Answers every held request (from the server's port).
  void release();

  std::size_t requests() const;
  // Waits until at least `n` requests arrived; false after `timeout`.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Held {
    SocketAddr src;
    std::vector<std::uint8_t> request;
  };
  void run();
  void answer(int fd, const Held& h, bool error);

  int fd_ = -1;
  int other_fd_ = -1;
  int wake_[2] = {-1, -1};
  SocketAddr addr_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Mode mode_;
  std::optional<SocketAddr> mapped_;
  std::vector<Held> held_;
  std::size_t requests_ = 0;
  std::thread thread_;
};

}  // namespace kova_net::testing
