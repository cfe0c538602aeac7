// The agents handoff: the one road for a question that needs an answer from
// an agent connection. The question goes out as a Request message under a
// fresh request id; the router fills the pending slot when the agent's result
// arrives; the caller waits for it or for its deadline.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova_host/service/console.hpp"
#include "kova_host/service/hub.hpp"

namespace kova_host::service::agents {

// Deadlines that overflow the clock are cut to this far ahead (about 30 years).
inline constexpr kova_rt::Duration kFarFuture = std::chrono::seconds(946'080'000);

struct HandoffRequest {
  kova_rt::Duration timeout{};
  msg::AgentRequest request;
  std::shared_ptr<AgentHub> hub;
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
};

// The agent's answer bytes. NoConsoleUser: the agent is not registered or its
// connection ended while waiting; Busy: its queue did not take the request;
// TimedOut; Message: the agent's failure text.
boost::asio::awaitable<std::expected<kova_wire::compact::Bytes, kova_session::HostError>> await_handoff(
    HandoffRequest request);

// The handoff to the holder's agent a desktop is bound to, under its lease.
boost::asio::awaitable<std::expected<kova_wire::compact::Bytes, kova_session::HostError>> request_for_holder(
    std::shared_ptr<AgentHub> hub, console::HolderAgent holder, kova_rt::Duration timeout, msg::AgentRequest request);

}  // namespace kova_host::service::agents
