// An agent hub on a deterministic runtime with agents whose queues the
// test reads, and helpers to make one of them the console holder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kova_host/service/console.hpp"
#include "kova_host/service/hub.hpp"
#include "hub_test_access.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_trust/approvals/shared_state.hpp"

namespace kova_host::service::testing {

inline GuiSession session_of(std::uint32_t uid) { return GuiSession{"SESSION-" + std::to_string(uid), uid, 256 + uid}; }

struct TestAgent {
  std::uint64_t id = 0;
  std::optional<kova_rt::mpsc::Receiver<msg::ServiceMessage>> queue;
  std::shared_ptr<AgentLink> link;
};

class ServiceFixture : public ::testing::Test {
 protected:
  // Registers an admitted agent of `session` and announces it to the arbiter.
  TestAgent add_agent(const GuiSession& session, std::uint32_t pid = 0, std::size_t capacity = kChildQueueCapacity) {
    auto [tx, rx] = kova_rt::mpsc::channel<msg::ServiceMessage>(capacity);
    const std::uint64_t id = hub->next_id();
    auto link = std::make_shared<AgentLink>(rt.make_strand(), id, tx, -1, *hub);
    hub->admit(AgentEntry{id, session, session.uid, pid, {}, msg::ChildKind::Gui, std::move(tx), {}, link},
                 std::nullopt, true);
    rt.run_until_idle();
    return TestAgent{id, std::move(rx), std::move(link)};
  }
  void observe(std::optional<GuiSession> s) {
    hub->apply_console_event(arbiter::event::ConsoleObserved{std::move(s)});
    rt.run_until_idle();
  }
  // An agent of user 501 that holds the console, its queue emptied.
  TestAgent holder(std::uint32_t uid = 501) {
    auto a = add_agent(session_of(uid));
    observe(session_of(uid));
    drain(a);
    return a;
  }
  std::uint64_t lease() {
    const auto holder = hub->holder();
    return holder ? holder->lease_id : 0;
  }
  // As the agent's reader hands it on: through its link when it has one.
  void route(std::uint64_t agent, msg::AgentMessage m) {
    rt.run_until_idle();
    std::shared_ptr<AgentLink> link;
    const auto& agents = HubTestAccess::agents(*hub);
    if (auto it = agents.find(agent); it != agents.end()) link = it->second.link;
    if (link) {
      link->receive(std::move(m));
    } else {
      hub->route_agent_message(agent, std::move(m));
    }
    rt.run_until_idle();
  }
  // Stream output dropped for a stale lease, by every registered agent's link.
  std::uint64_t stale() {
    std::uint64_t n = 0;
    for (const auto& [id, agent] : HubTestAccess::agents(*hub)) n += agent.link ? agent.link->stale_messages() : 0;
    return n;
  }
  static std::vector<msg::ServiceMessage> drain(TestAgent& a) {
    std::vector<msg::ServiceMessage> out;
    while (auto m = a.queue->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  template <class M>
  static std::vector<M> drained(TestAgent& a) {
    std::vector<M> out;
    for (auto& m : drain(a)) {
      if (auto* v = std::get_if<M>(&m)) out.push_back(std::move(*v));
    }
    return out;
  }

  kova_rt::TestRuntime rt;
  // The approval queue's console record, which the hub keeps in step.
  kova_host::SharedRef<kova_trust::SharedHostState> console_record =
      kova_host::SharedRef<kova_trust::SharedHostState>::make(kova_trust::TrustSettings{});
  // The resource sampler's table the hub writes the agents' usage reports into.
  kova_host::SharedRef<kova_host::resources::ResourcesState> resources =
      kova_host::SharedRef<kova_host::resources::ResourcesState>::make();
  std::shared_ptr<AgentHub> hub =
      make_agent_hub(rt.make_strand(), rt.clock(), resources, ConsoleRecords{console_record, nullptr});
};

}  // namespace kova_host::service::testing
