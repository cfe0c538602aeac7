// A control-socket client that sends arbitrary bytes: the session must answer,
// ignore or end on them, and end cleanly when the client goes. Bit 0 of the
// first byte puts a valid hello first, so that the bytes after it meet the
// session past its hello (larger frames, requests in flight, subscribe).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kova_host_api/server.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_wire/local/frame.hpp"

namespace {

namespace server = kova_host_api::server;

kova_rt::Runtime& runtime() {
  static auto rt = [] {
    kova_rt::RuntimeConfig config;
    config.workers = 1;
    auto r = kova_rt::Runtime::create(config);
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

class AnsweringHandler final : public server::LocalHandler {
 public:
  boost::asio::awaitable<kova::local::v1::LocalResponse> handle(server::LocalPeer,
                                                                kova::local::v1::LocalRequest request) override {
    kova::local::v1::LocalResponse r;
    if (request.has_hello()) {
      r.mutable_hello();
    } else {
      r.mutable_snapshot();
    }
    co_return r;
  }
  kova_rt::mpsc::Receiver<kova::local::v1::LocalEvent> subscribe(
      const server::LocalPeer&, std::shared_ptr<kova_host_api::writer::QueueCounters>) override {
    auto [tx, rx] = kova_rt::mpsc::channel<kova::local::v1::LocalEvent>(8);
    kova::local::v1::LocalEvent first;
    first.set_sequence(1);
    (void)tx.try_send(std::move(first));
    return std::move(rx);
  }
};

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the session ended
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kova_rt::Runtime& rt = runtime();
  static const auto handler = std::make_shared<AnsweringHandler>();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  server::Socket end(rt.executor());
  end.assign(boost::asio::local::stream_protocol(), fds[0]);
  auto task = kova_rt::spawn(rt.executor(), server::serve_local_client(std::move(end), {}, handler, rt.clock()),
                             "session");

  if (data[0] & 1) {
    kova::local::v1::LocalFrame hello;
    hello.mutable_request()->set_id(1);
    hello.mutable_request()->mutable_hello()->set_major_(1);
    const auto framed = kova_wire::local::frame_bytes(hello.encode(kova_wire::Profile::Preserving));
    send_all(fds[1], framed->data(), framed->size());
  }
  send_all(fds[1], reinterpret_cast<const char*>(data) + 1, size - 1);
  ::shutdown(fds[1], SHUT_WR);

  auto done = boost::asio::co_spawn(rt.executor(), task.join(), boost::asio::use_future);
  if (!done.get()) std::abort();  // the session failed instead of ending
  // The writer ends once it has written what was queued: read to the end.
  char sink[8192];
  while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
  }
  ::close(fds[1]);
  return 0;
}
