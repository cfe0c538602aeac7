// Agent messages as an admitted agent could send them, handed to its link and
// routed into a daemon state where that agent holds the console and has a video and a
// screen stream running: nothing the agent sends may crash the router, and
// every frame or transaction it gets through lands in a bounded queue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hub_test_access.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_trust/approvals/shared_state.hpp"

namespace svc = kova_host::service;
namespace msg = kova_wire::compact::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = msg::decode_agent_message(std::span(data, size));
  if (!message) return 0;
  kova_rt::TestRuntime rt;
  auto state = svc::make_agent_hub(rt.make_strand(), rt.clock(), kova_host::SharedRef<kova_host::resources::ResourcesState>::make(), kova_host::service::ConsoleRecords{kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{}), nullptr});
  auto changes = state->host_changes().subscribe();
  auto [tx, agent_rx] = kova_rt::mpsc::channel<msg::ServiceMessage>(svc::kChildQueueCapacity);
  const svc::GuiSession session{"S", 501, 257};
  auto link = std::make_shared<svc::AgentLink>(rt.make_strand(), 1, tx, -1, *state);
  // The test runtime's one thread counts as the hub's strand.
  state->admit(svc::AgentEntry{1, session, 501, 0, {}, msg::ChildKind::Gui, std::move(tx), {}, link}, std::nullopt, true);
  state->apply_console_event(kova_host::arbiter::event::ConsoleObserved{session});
  rt.run_until_idle();
  auto [frames_tx, frames] = kova_rt::mpsc::channel<kova_session::MediaInput>(kova_session::kMediaQueue);
  auto [tiles_tx, tiles] = kova_rt::mpsc::channel<kova_session::TileTransaction>(kova_session::kTileQueue);
  for (std::uint8_t id : {0, 1}) {
    svc::DisplayStream s;
    s.id = id;
    s.cell = std::make_shared<kova_session::StreamCell>();
    if (id == 0) {
      s.queue = std::make_shared<kova_session::FrameSink>(std::move(frames_tx), nullptr);
    } else {
      s.queue = std::move(tiles_tx);
    }
    link->add_route(id, svc::route_of(s));
    svc::HubTestAccess::streams(*state).insert_or_assign(id, std::move(s));
  }
  for (int i = 0; i < 3; ++i) {
    link->receive(*message);
    rt.run_until_idle();
  }
  if (frames.size() > kova_session::kMediaQueue || tiles.size() > kova_session::kTileQueue) std::abort();
  return 0;
}
