// The fake worker as a program, started in place of kova-worker: reads its
// launch capability from standard input, listens on the socket named by
// --socket (its files are under $KOVA_WORKER_ROOT, else $HOME; its terminals
// are shells), is admitted on the IPC socket named by --ipc with that socket
// as its endpoint, and serves until the daemon closes the link or sends Exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "kova_host/ipc/auth.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_test/fake_worker.hpp"

int main(int argc, char** argv) {
  std::string ipc = "/var/run/kova-host/ipc.sock";
  std::string socket_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--ipc") ipc = argv[i + 1];
    if (std::string_view(argv[i]) == "--socket") socket_path = argv[i + 1];
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "fake worker: --socket is required\n");
    return 2;
  }
  std::string line;
  std::getline(std::cin, line);
  const auto capability = kova_host::ipc::auth::parse_capability(line);
  const char* root = std::getenv("KOVA_WORKER_ROOT");
  if (root == nullptr || *root == '\0') root = std::getenv("HOME");
  kova_test::FakeWorker worker(socket_path, capability.value_or(kova_host::ipc::auth::LaunchCapability{}),
                               root ? root : "/");
  worker.shell_terminals = true;

  auto rt = kova_rt::Runtime::create();
  if (!rt) return 1;
  kova_rt::Runtime& runtime = **rt;
  const std::string ended = runtime.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto link = co_await kova_host::ipc::auth::connect_ipc(runtime.executor(), ipc);
    if (!link) co_return "connect: " + link.error().message();
    kova_wire::compact::ipc::Hello hello;
    hello.kind = kova_wire::compact::ipc::ChildKind::Worker;
    hello.pid = static_cast<std::uint32_t>(::getpid());
    hello.uid = static_cast<std::uint32_t>(::geteuid());
    hello.extra = socket_path;
    if (auto admitted = co_await kova_host::ipc::auth::child_handshake(*link, hello, capability); !admitted) {
      co_return admitted.error().to_string();
    }
    for (;;) {
      auto message = co_await kova_host::ipc::codec::read_service_message(*link);
      if (!message) co_return message.error().to_string();
      if (std::holds_alternative<kova_wire::compact::ipc::Exit>(*message)) co_return "exit";
    }
  }());
  std::fprintf(stderr, "fake worker ended: %s\n", ended.c_str());
  return ended == "exit" ? 0 : 1;
}
