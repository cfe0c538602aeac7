// The console arbiter: which admitted agent holds the console, under which
// lease, and what must happen when that changes. `step` is the decision alone
// (no locks, no I/O, no clock of its own); `service::apply_console_event`
// runs it on the agent hub's strand and carries out the actions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova_host/arbiter/console_holder.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host::arbiter {

using service::ConsoleHolder;
using service::GuiSession;

// A revoked holder must have let go by then; 200 ms after the revoke.
inline constexpr kova_rt::Duration kReleaseWait = std::chrono::milliseconds(200);

struct ReleaseDeadline {
  kova_rt::Instant at{};
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
  bool expired = false;
  bool operator==(const ReleaseDeadline&) const = default;
};

struct ArbiterState {
  std::optional<GuiSession> observed;  // the console's login session as last seen
  std::optional<ConsoleHolder> holder;
  std::optional<ReleaseDeadline> deadline;
  std::optional<std::uint64_t> suppressed;     // gave the console up; not granted until back on it
  std::map<std::uint64_t, GuiSession> known;   // admitted agents with a login session, by id
  std::uint64_t lease_counter = 0;
};

namespace event {
struct ConsoleObserved {
  std::optional<GuiSession> session;
};
struct AgentReady {
  GuiSession session;
  std::uint64_t agent_id = 0;
};
struct AgentGone {
  std::uint64_t agent_id = 0;
};
struct LeaseEnded {
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
};
struct HolderYielded {
  std::uint64_t agent_id = 0;
};
struct AgentOnConsole {
  std::uint64_t agent_id = 0;
};
struct Tick {};
}  // namespace event

using ArbiterEvent = std::variant<event::ConsoleObserved, event::AgentReady, event::AgentGone, event::LeaseEnded,
                                  event::HolderYielded, event::AgentOnConsole, event::Tick>;

namespace action {
struct Revoke {
  std::uint64_t agent = 0;
  std::uint64_t epoch = 0;
  bool operator==(const Revoke&) const = default;
};
struct Terminate {
  std::uint64_t agent = 0;
  bool operator==(const Terminate&) const = default;
};
struct Grant {
  std::uint64_t agent = 0;
  std::uint64_t epoch = 0;
  bool operator==(const Grant&) const = default;
};
struct ConsoleChanging {
  bool operator==(const ConsoleChanging&) const = default;
};
struct NoConsole {
  bool operator==(const NoConsole&) const = default;
};
}  // namespace action

using ArbiterAction =
    std::variant<action::Revoke, action::Terminate, action::Grant, action::ConsoleChanging, action::NoConsole>;

// Applies `e` at `now` and returns the actions to carry out, in order.
std::vector<ArbiterAction> step(ArbiterState& state, const ArbiterEvent& e, kova_rt::Instant now);

// "Grant agent 7 epoch 3", "ConsoleChanging": how an action is logged.
std::string describe(const ArbiterAction& a);

}  // namespace kova_host::arbiter
