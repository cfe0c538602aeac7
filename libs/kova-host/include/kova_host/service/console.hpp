// The console follow loop that feeds the arbiter (whose events the hub
// applies on its strand, AgentHub::apply_console_event), and the holder a
// host-services operation goes to.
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

// Feeds the console watch and the passing of time into the arbiter; never ends.
boost::asio::awaitable<void> follow_console(kova_rt::Duration period, std::shared_ptr<AgentHub> hub,
                                            std::shared_ptr<kova_host_macos::ConsoleSource> watch);

// The holder's agent and the lease a desktop's request goes under.
struct HolderAgent {
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
};

}  // namespace kova_host::service::console
