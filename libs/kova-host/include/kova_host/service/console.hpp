// The console arbiter at work: events applied on the hub's strand and their
// actions carried out (lease messages, kills, stream restarts, notices and
// withdrawn approvals), the console follow loop, and the holder check every
// host-services operation passes.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova_host/arbiter/arbiter.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host_macos/console.hpp"

namespace kova_host::service::console {

inline constexpr kova_rt::Duration kFollowPeriod = std::chrono::milliseconds(250);
// The poll period when the console watch delivers wake-ups.
inline constexpr kova_rt::Duration kWatchedFollowPeriod = std::chrono::seconds(2);

// On the hub's strand.
void apply_console_event(AgentHub& hub, const arbiter::ArbiterEvent& event);

// Ends an agent for good: `Exit`, then SIGKILL to its process (pid 2 or
// more), or its link closed when the kill fails. On the hub's strand;
// nothing for an agent that is not registered.
void terminate_agent(AgentHub& hub, std::uint64_t agent_id);

// Feeds the console watch and the passing of time into the arbiter; never ends.
boost::asio::awaitable<void> follow_console(kova_rt::Duration period, std::shared_ptr<AgentHub> hub,
                                            std::shared_ptr<kova_host_macos::ConsoleSource> watch);

// The holder's agent and the lease a desktop's request goes under.
struct HolderAgent {
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
};

}  // namespace kova_host::service::console
