// A child that says a valid Hello and then sends arbitrary bytes: the server
// must refuse, admit or serve it and end cleanly when the child goes, whatever
// the frames hold. Bit 0 of the first byte gives the child a launch record, so
// that the bytes after Hello meet the proof step instead of the message loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kova_host/service/server.hpp"
#include "kova_host_macos/platform.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_trust/approvals/shared_state.hpp"

namespace {

namespace msg = kova_wire::compact::ipc;
using namespace kova_host;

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

void send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server refused and closed
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const kova_host_macos::Platform platform = kova_host_macos::make_platform();
  kova_rt::Runtime& rt = runtime();
  auto hub = std::make_shared<service::AgentHub>(rt.make_strand(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  auto launch = std::make_shared<ipc::LaunchContext>();
  launch->trust_launchd_agents = true;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (data[0] & 1) launch->append({pid, ::geteuid(), ipc::auth::LaunchCapability{1, 2, 3}, msg::ChildKind::Gui});
  service::ChildServerDeps deps{platform.peer_credentials, platform.code_signing, platform.console, &rt.clock(),
                                &kova_trust::os_random_source(), true};
  auto server = std::make_shared<service::ChildServer>(hub, launch, deps);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  ipc::codec::Socket server_end(rt.executor());
  server_end.assign(boost::asio::local::stream_protocol(), fds[0]);
  auto task = kova_rt::spawn(rt.executor(), service::serve_child(server, std::move(server_end)), "serve");

  msg::Hello hello;
  hello.pid = pid;
  hello.uid = ::geteuid();
  const auto payload = msg::encode_agent_message(hello);
  std::uint8_t header[4] = {0, 0, static_cast<std::uint8_t>(payload.size() >> 8),
                            static_cast<std::uint8_t>(payload.size())};
  send_all(fds[1], header, 4);
  send_all(fds[1], payload.data(), payload.size());
  send_all(fds[1], data + 1, size - 1);
  ::shutdown(fds[1], SHUT_WR);

  auto done = boost::asio::co_spawn(rt.executor(), task.join(), boost::asio::use_future);
  if (!done.get()) std::abort();  // the task failed instead of ending
  ::close(fds[1]);
  // Read on the hub's strand, after the clean-up the connection's end posted there.
  auto still_registered = boost::asio::co_spawn(
      hub->strand(),
      [](std::shared_ptr<service::AgentHub> hub) -> boost::asio::awaitable<bool> { co_return !hub->directory()->empty(); }(hub),
      boost::asio::use_future);
  if (still_registered.get()) std::abort();  // a child that went away stays registered
  return 0;
}
