// Request round trips of the local API client with 16 requests in flight,
// over a socketpair to the scripted daemon (its own thread), against the
// same round trips as a bare length-prefixed write/read loop on the same
// kind of socketpair to the same daemon: the client's own cost as a ratio.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/local_api_client.hpp"
#include "kova_host_kit/local_framing.hpp"
#include "kova_test/fake_daemon.hpp"

namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::LocalAPIClient;
constexpr int kInFlight = 16;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "KovaHostKit-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

lv1::LocalRequest chat_request() {
  lv1::LocalRequest r;
  r.mutable_send_chat()->set_session(std::string(16, 's'));
  r.mutable_send_chat()->set_text("hello from the host");
  return r;
}

// Sends its requests one after another, so the number of workers is the number in flight. The
// client pointer is taken by value to stay alive in the suspended coroutine; `done` is a plain
// pointer and must outlive it.
QCoro::Task<void> worker(std::shared_ptr<LocalAPIClient> client, int rounds, int* done) {
  for (int i = 0; i < rounds; ++i) {
    auto answer = co_await client->call(chat_request());
    if (!answer) std::abort();
  }
  ++*done;
}

QCoro::Task<void> connect_into(std::shared_ptr<kova_host_kit::LocalConnection> socket,
                               kova_host_kit::platform::ContinuousClock& clock,
                               std::shared_ptr<LocalAPIClient>* out) {
  auto connected = co_await LocalAPIClient::connect(std::move(socket), "KovaHost/bench", clock);
  if (!connected.result) std::abort();
  *out = *connected.result;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void LocalClient_Ours_RoundTrips16InFlight(benchmark::State& state) {
  app();
  kova_test::FakeDaemon daemon;
  daemon.set_recording(false);
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  daemon.serve(fds[1]);
  auto clock = kova_host_kit::platform::make_continuous_clock();
  std::shared_ptr<LocalAPIClient> client;
  auto connecting = connect_into(*kova_host_kit::LocalConnection::adopt(fds[0]), *clock, &client);
  pump_until([&] { return client != nullptr; });

  constexpr int kRounds = 64;  // per worker and benchmark iteration
  for (auto _ : state) {
    int done = 0;
    std::vector<QCoro::Task<void>> workers;
    // QCoro tasks start at once, so each worker has made its first call before the loop is pumped.
    // An iteration is 16 * 64 = 1024 round trips.
    for (int i = 0; i < kInFlight; ++i) workers.push_back(worker(client, kRounds, &done));
    pump_until([&] { return done == kInFlight; });
  }
  state.SetItemsProcessed(state.iterations() * kInFlight * kRounds);
  client->close();
  QCoreApplication::processEvents();
  // Deferred deletions are not handled by processEvents() outside a running event loop, so they
  // are sent by hand before the daemon and clock go away.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A stream socket may deliver a frame in pieces, say 1 and then 3 bytes of a header, so this reads
// until n bytes are in. False means an error or a closed peer, possibly after part of the data was
// stored.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The same traffic without the client: pre-encoded request frames written,
// answer frames read by their length prefix and not decoded.
void LocalClient_Ref_RoundTrips16InFlight(benchmark::State& state) {
  kova_test::FakeDaemon daemon;
  daemon.set_recording(false);
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  daemon.serve(fds[1]);
  const int fd = fds[0];
  std::uint64_t id = 1;
  auto frame_of = [&](lv1::LocalRequest r) {
    r.set_id(id++);
    lv1::LocalFrame f;
    f.set_request(std::move(r));
    return *kova_host_kit::LocalFraming::encode(f);
  };
  lv1::LocalRequest hello;
  hello.mutable_hello()->set_major_(1);
  const std::string hello_frame = frame_of(hello);
  (void)!::write(fd, hello_frame.data(), hello_frame.size());
  // Reused for every answer, so a body may be 65,536 bytes at most.
  std::string body(65536, '\0');
  char header[4];
  // The hello answer is taken off the socket before timing starts, so the loop's first read begins
  // at a frame boundary.
  read_exact(fd, header, 4);
  read_exact(fd, body.data(), kova_host_kit::LocalFraming::body_length(reinterpret_cast<unsigned char*>(header)));
  const std::string request = frame_of(chat_request());  // ids are not checked by the daemon

  // Counts all 16 slots together, unlike the constant of the same name above: 1024 round trips per
  // iteration.
  constexpr int kRounds = 64 * kInFlight;
  for (auto _ : state) {
    for (int i = 0; i < kInFlight; ++i) (void)!::write(fd, request.data(), request.size());
    for (int i = 0; i < kRounds; ++i) {
      if (!read_exact(fd, header, 4)) std::abort();
      if (!read_exact(fd, body.data(), kova_host_kit::LocalFraming::body_length(reinterpret_cast<unsigned char*>(header))))
        std::abort();
      // Each answer lets one more request out, keeping 16 in flight. The first 16 plus the 1008
      // sent here make 1024, so an iteration ends with no answer left unread.
      if (i + kInFlight < kRounds) (void)!::write(fd, request.data(), request.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
  ::close(fd);
}

}  // namespace

// Wall-clock time, because the daemon works on another thread and the benchmark thread's own CPU
// time would miss it.
BENCHMARK(LocalClient_Ours_RoundTrips16InFlight)->UseRealTime();
BENCHMARK(LocalClient_Ref_RoundTrips16InFlight)->UseRealTime();
