// A scripted kova-hostd as far as the application's local API client sees
// it: the server side of kova.local.v1 on a Unix socket (a listening path or
// adopted socketpair ends), served by one thread with poll(). It answers the
// hello, subscribe and get_snapshot itself and every other request with an
// empty mutation result; a script per request kind can answer otherwise,
// late, never, with garbage, or by closing. Tests push events, unsolicited
// answers and raw bytes, and read back every request received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova/local/v1/local.kova.hpp"

namespace kova_test {

class FakeDaemon {
 public:
  using CallCase = kova::local::v1::LocalRequest::CallCase;

  // What the daemon does with one request.
  struct Answer {
    enum class Kind : std::uint8_t {
      Respond,   // send `response` (or the default answer) with the request's id
      Silent,    // never answer
      Close,     // close the connection instead of answering
      Garbage,   // answer with a frame whose body is no LocalFrame
      Oversize,  // answer with a header announcing 70,000 bytes
    };
    Kind kind = Kind::Respond;
    std::optional<kova::local::v1::LocalResponse> response;
    // Answer this much later, through the scheduler (the test's clock).
    std::chrono::nanoseconds delay{0};

    static Answer respond(kova::local::v1::LocalResponse r, std::chrono::nanoseconds after = {}) {
      return {Kind::Respond, std::move(r), after};
    }
    // The default answer, `after` later.
    static Answer later(std::chrono::nanoseconds after) { return {Kind::Respond, std::nullopt, after}; }
    static Answer of(Kind kind) { return {kind, std::nullopt, {}}; }
  };

  // Runs `fire` after `delay` on the test's clock, from any thread.
  using Scheduler = std::function<void(std::chrono::nanoseconds delay, std::function<void()> fire)>;

  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Listens on `path` (removed again when the daemon goes).
  bool listen(const std::string& path);
  // Serves a connected socket; the daemon owns it from now on.
  void serve(int fd);
  void set_scheduler(Scheduler s);

  // Answers for requests of one kind, used in order; then the default.
  void script(CallCase call, Answer answer);
  void set_hello(kova::local::v1::LocalHelloResult hello);
  void set_snapshot(kova::local::v1::LocalSnapshot snapshot);

  // To every open connection, in the order called.
  void push_event(kova::local::v1::LocalEvent event);
  void push_response(kova::local::v1::LocalResponse response);
  void push_raw(std::string bytes);
  // Closes every open connection at once.
  void close_all();

  // Whether requests are kept for requests() (on by default; benchmarks
  // turn it off).
  void set_recording(bool on) { recording_ = on; }
  std::vector<kova::local::v1::LocalRequest> requests() const;
  // Waits (real time, bounded) until `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  int accepted() const { return accepted_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  struct Conn;
  void run();
  void post(std::function<void()> fn);
  void accept_one();
  void read_from(Conn& c);
  void answer(Conn& c, const kova::local::v1::LocalRequest& request);
  void send_to(int conn_id, std::string bytes);
  void send_all(const std::string& bytes);
  void flush(Conn& c);
  void drop(Conn& c);
  kova::local::v1::LocalResponse default_answer(const kova::local::v1::LocalRequest& request);

  int listener_ = -1;
  std::string path_;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> recording_{true};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::function<void()>> posted_;
  std::map<CallCase, std::deque<Answer>> scripts_;
  kova::local::v1::LocalHelloResult hello_;
  kova::local::v1::LocalSnapshot snapshot_;
  std::vector<kova::local::v1::LocalRequest> requests_;
  Scheduler scheduler_;

  // Daemon thread only.
  std::map<int, std::unique_ptr<Conn>> conns_;
  int next_conn_ = 1;
  std::thread thread_;
};

}  // namespace kova_test
