// A kova-broker stand-in on an injected socket path, served by a thread with
// blocking calls: it accepts Hello with protocol 7 (or refuses it), answers
// each console watch when the owner it holds differs from the one carried
// (or at once, when told to), and misbehaves on request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova_wire/compact/broker.hpp"

namespace kova_test {

class FakeBroker {
 public:
  enum class Mode : std::uint8_t {
    Serve,         // as above
    RefuseHello,   // answers Hello with a code reply
    Silent,        // reads and never answers
    CloseLink,     // closes the current link at the next watch
    Garbage,       // answers the next watch with bytes that decode to nothing
    WrongVariant,  // answers the next watch with Accepted
  };

  explicit FakeBroker(std::string path);
  ~FakeBroker();

  // The owner reported to watches; waiting watches are answered when it changes.
  void set_owner(std::optional<kova_wire::compact::ConsoleIdentity> owner);
  void set_mode(Mode m);
  // Answer every watch at once, even with the owner it carried.
  void answer_always(bool on);
  // Requests received, in order.
  std::vector<kova_wire::compact::BrokerRequest> requests();
  // Waits (real time, bounded) until `n` requests have arrived.
  bool wait_requests(std::size_t n);
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<kova_wire::compact::ConsoleIdentity> owner_;
  Mode mode_ = Mode::Serve;
  bool answer_always_ = false;
  std::vector<kova_wire::compact::BrokerRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kova_test
