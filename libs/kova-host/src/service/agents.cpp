#include "kova_host/service/agents.hpp"

#include <limits>

#include "kova_host/service/console.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_host::service::agents {

namespace {

using kova_session::HostError;

// Takes the pending slot of `id` out of the agent's table, if both still
// exist; on the hub's strand, after the caller has gone on.
void unregister(AgentHub& hub, std::uint64_t agent_id, std::uint64_t id) {
  hub.post([agent_id, id](AgentHub& hub) { hub.forget_request(agent_id, id); });
}

kova_rt::Instant deadline_after(kova_rt::Instant now, kova_rt::Duration timeout) {
  const auto room = kova_rt::Instant::max() - now;
  if (timeout > room) return now + kFarFuture;
  return now + timeout;
}

}  // namespace

boost::asio::awaitable<std::expected<kova_wire::compact::Bytes, HostError>> await_handoff(HandoffRequest request) {
  AgentHub& hub = *request.hub;
  const std::uint64_t id = hub.next_id();
  auto [reply_tx, reply_rx] = kova_rt::oneshot::channel<RequestReply>();
  // Sent and registered in one step on the hub's strand, so that no answer
  // can come before its slot.
  auto send = [&request, id, reply_tx = std::move(reply_tx)](AgentHub& hub) mutable {
    return hub.send_request(request.agent_id, msg::Request{id, request.lease_id, std::move(request.request)},
                            std::move(reply_tx));
  };
  if (auto sent = co_await hub.call(std::move(send)); !sent) co_return std::unexpected(sent.error());
  kova_rt::Clock& clock = hub.clock();
  const kova_rt::Instant deadline = deadline_after(clock.now(), request.timeout);
  auto outcome = co_await kova_rt::select(kova_rt::oneshot::on_recv(reply_rx), kova_rt::on_deadline(clock, deadline));
  std::expected<kova_wire::compact::Bytes, HostError> result = std::unexpected(HostError(HostError::Kind::TimedOut));
  if (outcome.index() == 0) {
    auto& reply = std::get<0>(outcome);
    if (!reply) {
      result = std::unexpected(HostError(HostError::Kind::NoConsoleUser));
    } else if (*reply) {
      result = std::move(**reply);
    } else {
      result = std::unexpected(HostError(HostError::Kind::Message, std::move(reply->error())));
    }
  }
  unregister(hub, request.agent_id, id);
  co_return result;
}

boost::asio::awaitable<std::expected<kova_wire::compact::Bytes, HostError>> request_for_holder(
    std::shared_ptr<AgentHub> hub, console::HolderAgent holder, kova_rt::Duration timeout, msg::AgentRequest request) {
  HandoffRequest handoff{timeout, std::move(request), std::move(hub), holder.agent_id, holder.lease_id};
  co_return co_await await_handoff(std::move(handoff));
}

}  // namespace kova_host::service::agents
