// The audio lease: the sessions listening to one agent's system audio under
// one console lease. The first member switches capture on in the agent, the
// last one switches it off; every change runs under the host-wide audio lock.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::audio {

// Each SystemAudio request (a start, or the clean-up after a failed start)
// retries Busy every 10 ms within its own 12 s window.
inline constexpr kova_rt::Duration kRequestWindow = std::chrono::seconds(12);
inline constexpr kova_rt::Duration kBusyRetry = std::chrono::milliseconds(10);

// SystemAudio `on` to the agent, retried while its queue is full.
boost::asio::awaitable<std::expected<void, kova_session::HostError>> request_system_audio(
    std::shared_ptr<AgentHub> hub, std::uint64_t agent_id, std::uint64_t lease_id, bool on);

// Adds `services_id` to (on) or removes it from (off) the lease of
// (agent_id, lease_id), switching capture at the first and last member.
boost::asio::awaitable<std::expected<void, kova_session::HostError>> run_lease(
    std::shared_ptr<AgentHub> hub, std::uint64_t agent_id, std::uint64_t lease_id, std::uint64_t services_id,
    bool on);

// Ends the lease of a session that went away while listening.
boost::asio::awaitable<void> cleanup_subscription(std::shared_ptr<AgentHub> hub, std::uint64_t agent_id,
                                                  std::uint64_t lease_id, std::uint64_t services_id);

// Feeds one session's queue from the captured blocks until the session
// drops its receiver, capture stops for `agent_id` or a broadcast closes.
// The session gets the captured blocks themselves: their samples are shared
// with every other listening session, not copied.
boost::asio::awaitable<void> forward_audio(kova_rt::broadcast::Receiver<kova_session::AudioBlock> blocks,
                                           kova_rt::broadcast::Receiver<AudioFailure> failures,
                                           kova_rt::mpsc::Sender<kova_session::AudioBlock> queue,
                                           std::uint64_t agent_id);

}  // namespace kova_host::service::audio
