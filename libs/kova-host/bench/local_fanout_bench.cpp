// One local event to 32 subscribed clients, each with its forwarder and
// writer on a socketpair that a thread drains, as a session runs them: the
// publication writes to the connections it finds idle and hands the others to
// their forwarders. Beside it, a bare loop writing the same framed event to
// 32 socketpairs drained the same way. An iteration ends when all 32 frames
// have been read.
//
//   LocalFanout_Ours32Subscribers  vs  LocalFanout_Ref32Sockets
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kova_host/local/clients.hpp"
#include "kova_host_api/frame.hpp"
#include "kova_host_api/writer.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_wire/local/frame.hpp"

namespace {

namespace lv1 = ::kova::local::v1;
namespace writer = kova_host_api::writer;
constexpr int kClients = 32;

lv1::LocalEvent session_change() {
  lv1::SessionSummary s;
  s.set_session(std::string(16, '\x11'));
  s.set_viewer_name("Viewer on a laptop");
  s.set_viewer_fingerprint(std::string(10, '\x22'));
  s.set_console_epoch(7);
  s.set_kova_session(std::string(16, '\x33'));
  lv1::LocalEvent e;
  e.set_session_changed(std::move(s));
  return e;
}

// The client ends of the socketpairs, read by one thread that counts the
// whole frames it has taken.
class Drain {
 public:
  Drain() {
    for (auto& s : streams_) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
      s.fd = fds[1];
      server_fds_.push_back(fds[0]);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Drain() {
    stop_.store(true);
    thread_.join();
    for (auto& s : streams_) ::close(s.fd);
  }
  // The daemon's ends, for the caller to own.
  std::vector<int> take_server_fds() { return std::move(server_fds_); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  // Sleeps until `n` frames have been read (the waiting thread takes no core
  // from the writers).
  void wait_for(std::uint64_t n) {
    for (auto seen = frames(); seen < n; seen = frames()) frames_.wait(seen, std::memory_order_acquire);
  }

 private:
  struct Stream {
    int fd = -1;
    std::uint32_t head_bytes = 0;
    std::uint32_t length = 0;
    std::uint64_t payload_left = 0;
  };
  void run() {
    std::array<pollfd, kClients> polls{};
    std::vector<char> buffer(1 << 16);
    while (!stop_.load()) {
      for (int i = 0; i < kClients; ++i) polls[i] = pollfd{streams_[i].fd, POLLIN, 0};
      if (::poll(polls.data(), kClients, 10) <= 0) continue;
      for (int i = 0; i < kClients; ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(streams_[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) count(streams_[i], buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  void count(Stream& s, const char* p, std::size_t n) {
    std::uint64_t whole = 0;
    while (n > 0) {
      if (s.head_bytes < 4) {
        s.length = (s.length << 8) | static_cast<unsigned char>(*p);
        ++p;
        --n;
        if (++s.head_bytes == 4) s.payload_left = s.length;
        if (s.head_bytes < 4 || s.payload_left > 0) continue;
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.payload_left));
      p += take;
      n -= take;
      s.payload_left -= take;
      if (s.payload_left == 0) {
        ++whole;
        s.head_bytes = 0;
        s.length = 0;
      }
    }
    if (whole) {
      frames_.fetch_add(whole, std::memory_order_release);
      frames_.notify_all();
    }
  }

  std::array<Stream, kClients> streams_;
  std::vector<int> server_fds_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void LocalFanout_Ours32Subscribers(benchmark::State& state) {
  auto made = kova_rt::Runtime::create();
  if (!made) std::abort();
  auto& rt = **made;
  Drain drain;
  kova_host::local::LocalClients clients(std::string(16, 'b'));
  std::vector<kova_rt::JoinHandle<void>> tasks;
  for (int fd : drain.take_server_fds()) {
    auto socket = std::make_shared<writer::Socket>(rt.executor());
    socket->assign(boost::asio::local::stream_protocol(), fd);
    auto [queue, frames] = writer::make_local_event_queue();
    const auto strand = rt.make_strand();
    tasks.push_back(kova_rt::spawn(strand, writer::write_local_events(socket, std::move(frames), queue.counters,
                                                                      rt.clock())));
    auto events = clients.subscribe(kova_host_api::server::LocalPeer{{}, {}, 501, 1, 1},
                                    kova_host::local::LocalRole{501, false, false}, lv1::LocalSnapshot{},
                                    queue.counters);
    tasks.push_back(kova_rt::spawn(strand, writer::forward_local_events(std::move(events), std::move(queue))));
  }
  drain.wait_for(kClients);  // the snapshots
  const auto change = session_change();
  for (auto _ : state) {
    const auto target = drain.frames() + kClients;
    if (clients.publish(change, kova_trust::LocalFilter::everyone()) != kClients) {
      state.SkipWithError("a subscriber was dropped");
      break;
    }
    drain.wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
  for (auto& t : tasks) t.abort();
  rt.shutdown();
}

void LocalFanout_Ref32Sockets(benchmark::State& state) {
  Drain drain;
  const auto fds = drain.take_server_fds();
  auto event = session_change();
  event.set_sequence(1000);
  event.set_daemon_boot_id(std::string(16, 'b'));
  auto payload = kova_host_api::frame::encode_event(event);
  if (!payload) std::abort();
  auto framed = kova_wire::local::frame_bytes(*payload, 1u << 20);
  if (!framed) std::abort();
  for (auto _ : state) {
    const auto target = drain.frames() + kClients;
    for (int fd : fds) {
      if (::send(fd, framed->data(), framed->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed->size())) {
        std::abort();
      }
    }
    drain.wait_for(target);
  }
  state.SetItemsProcessed(state.iterations() * kClients);
  for (int fd : fds) ::close(fd);
}

BENCHMARK(LocalFanout_Ours32Subscribers)->UseRealTime();
BENCHMARK(LocalFanout_Ref32Sockets)->UseRealTime();

}  // namespace
