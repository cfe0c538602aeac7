// The agent's reader and loop on hostile frames: bytes cut into frames by the
// codec's reading side, each payload decoded as a service message and
// dispatched to a recording platform, with the blocking jobs and start
// results it causes run to their end. Nothing may crash, leak or hang, and the
// outgoing queue is drained as the writer would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>

#include "kova_agent/loop.hpp"
#include "kova_agent/outgoing.hpp"
#include "kova_host/ipc/codec.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_test/recording_platform.hpp"

namespace {

using namespace kova_agent;

class InlineRunner final : public BlockingRunner {
 public:
  bool submit(std::function<void()> job) override {
    jobs.push_back(std::move(job));
    return true;
  }
  void run_all() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  std::deque<std::function<void()>> jobs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_rt::TestRuntime rt;
  InlineRunner runner;
  auto platform = std::make_shared<kova_test::RecordingPlatform>();
  auto [out_tx, out_rx] = kova_rt::mpsc::channel<AgentMessage>(kOutgoingCapacity);
  auto [res_tx, res_rx] = kova_rt::mpsc::channel<StartResult>(kStartResultCapacity);
  AgentContext ctx(platform, out_tx, res_tx, rt.clock(), runner, rt.executor());

  kova_host::ipc::codec::detail::ReadState reader(kova_host::ipc::codec::kMaxFrameBeforeAuth);
  std::size_t at = 0;
  for (;;) {
    reader.release();
    auto frame = reader.cut();
    if (!frame) break;  // oversize header: the reader ends
    if (!*frame) {
      if (at == size) break;
      auto room = reader.spare();
      const std::size_t n = std::min(room.size(), size - at);
      std::memcpy(room.data(), data + at, n);
      reader.filled(n);
      at += n;
      continue;
    }
    auto message = kova_wire::compact::ipc::decode_service_message(**frame);
    if (!message) break;  // undecodable: the reader ends
    if (ctx.dispatch(std::move(*message))) break;
    runner.run_all();
    rt.run_until_idle();
    while (auto r = res_rx.try_recv()) ctx.on_start_result(std::move(*r));
    runner.run_all();
    rt.run_until_idle();
    while (out_rx.try_recv()) {
    }
  }
  ctx.end_lease();
  runner.run_all();
  rt.run_until_idle();
  return 0;
}
