// Main-loop overhead per event: sessions on one runtime, each fed inbox
// events whose handler does next to nothing, so what is measured is the
// select over the ten sources, the dispatch and the flush step.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "kova_rt/test_runtime.hpp"
#include "kova_session/loop/session.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_session_link.hpp"

namespace {

using namespace kova_session;

struct LoopUnderTest {
  std::optional<OutboundReceiver> out;
  std::unique_ptr<Session> session;
  kova_rt::JoinHandle<void> loop;
};

void BM_SessionLoop(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kEventsPerSession = 64;
  kova_rt::TestRuntime rt;
  std::vector<LoopUnderTest> loops(sessions);
  for (auto& l : loops) {
    auto [tx, rx] = make_outbound_queue();
    l.out.emplace(std::move(rx));
    l.session = std::make_unique<Session>(std::move(tx), rt.executor(), rt.clock());
    l.session->ports.link = std::make_shared<kova_test::FakeSessionLink>();
    l.session->media.flow = std::make_shared<kova_test::FakeMediaFlow>();
    l.loop = spawn_session_main_loop(*l.session);
  }
  rt.run_until_idle();
  for (auto _ : state) {
    for (auto& l : loops) {
      for (std::size_t i = 0; i < kEventsPerSession; ++i) {
        (void)l.session->sources.inbox_tx.try_send(inbox::DisplayModeResult{1'000});
      }
    }
    rt.run_until_idle();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sessions * kEventsPerSession));
  state.counters["sessions"] = static_cast<double>(sessions);
  for (auto& l : loops) l.loop.abort();
  rt.run_until_idle();
  for (auto& l : loops) rt.block_on(l.session->feature_tasks.shutdown());
}
BENCHMARK(BM_SessionLoop)->Arg(1)->Arg(32);

}  // namespace
