// The fake agent as a program, started in place of kova-agent: reads its
// launch capability from standard input, connects to the IPC socket named
// by --ipc and serves the daemon until Exit. Faults come from
// KOVA_FAKE_AGENT_FAULTS (comma separated: ignore-revokes, stale-lease,
// stale-epoch, silent).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "kova_rt/runtime.hpp"
#include "kova_test/fake_agent.hpp"

namespace {

kova_test::FakeAgentFaults faults_from_env() {
  kova_test::FakeAgentFaults f;
  const char* env = std::getenv("KOVA_FAKE_AGENT_FAULTS");
  const std::string_view list = env ? env : "";
  f.ignore_revokes = list.find("ignore-revokes") != std::string_view::npos;
  f.stale_lease = list.find("stale-lease") != std::string_view::npos;
  f.stale_epoch = list.find("stale-epoch") != std::string_view::npos;
  f.silent = list.find("silent") != std::string_view::npos;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ipc = "/var/run/kova-host/ipc.sock";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--ipc") ipc = argv[i + 1];
  }
  std::string line;
  std::getline(std::cin, line);
  const auto capability = kova_host::ipc::auth::parse_capability(line);

  auto rt = kova_rt::Runtime::create();
  if (!rt) return 1;
  kova_rt::Runtime& runtime = **rt;
  const std::string ended = runtime.block_on([&]() -> boost::asio::awaitable<std::string> {
    auto link = co_await kova_host::ipc::auth::connect_ipc(runtime.executor(), ipc);
    if (!link) co_return "connect: " + link.error().message();
    kova_test::FakeAgent agent(std::move(*link), runtime.clock(), {}, faults_from_env());
    kova_wire::compact::ipc::Hello hello;
    hello.pid = static_cast<std::uint32_t>(::getpid());
    hello.uid = static_cast<std::uint32_t>(::geteuid());
    hello.screen_recording = true;
    hello.accessibility = true;
    if (auto admitted = co_await agent.handshake(hello, capability); !admitted) co_return admitted.error();
    co_return co_await agent.run();
  }());
  std::fprintf(stderr, "fake agent ended: %s\n", ended.c_str());
  return ended == "exit" ? 0 : 1;
}
