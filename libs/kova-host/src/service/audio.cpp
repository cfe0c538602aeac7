/*
 * Lets several subscribers share one system audio capture under an agent's lease. run_lease looks
 * up the lease's subscribers in a table on the hub, asks the agent to start for the first and to
 * stop for the last, and for those between changes the table alone. The table belongs to the hub's
 * strand, so the coroutines reach it through hub->call, while the audio lock keeps whole join and
 * leave sequences apart. forward_audio carries captured blocks from the hub's broadcast into one
 * session's queue.
 */
#include "kova_host/service/audio.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "kova_host/service/agents.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select_from.hpp"
#include "kova_rt/timer.hpp"

namespace kova_host::service::audio {

namespace {

using kova_rt::log::kv;
using kova_session::HostError;
const kova_rt::log::Logger kAudioLog("kova_host::service::audio");

}  // namespace

// Retries while the answer is Busy; any other error goes back at once. Each retry is handed just
// the rest of the window, so the attempts share one end time instead of starting a full wait each.
// A Busy that lasts to the end comes back as TimedOut.
boost::asio::awaitable<std::expected<void, HostError>> request_system_audio(std::shared_ptr<AgentHub> hub,
                                                                           std::uint64_t agent_id,
                                                                           std::uint64_t lease_id, bool on) {
  kova_rt::Clock& clock = hub->clock();
  const kova_rt::Instant end = clock.now() + kRequestWindow;
  kova_rt::Duration left = kRequestWindow;
  for (;;) {
    agents::HandoffRequest request{left, msg::SystemAudio{on}, hub, agent_id, lease_id};
    auto r = co_await agents::await_handoff(std::move(request));
    if (r) co_return std::expected<void, HostError>{};
    if (r.error().kind() != HostError::Kind::Busy) co_return std::unexpected(r.error());
    co_await kova_rt::sleep_for(clock, kBusyRetry);
    const kova_rt::Instant now = clock.now();
    if (now >= end) co_return std::unexpected(HostError(HostError::Kind::TimedOut));
    left = end - now;
  }
}

boost::asio::awaitable<std::expected<void, HostError>> run_lease(std::shared_ptr<AgentHub> hub,
                                                                std::uint64_t agent_id, std::uint64_t lease_id,
                                                                std::uint64_t services_id, bool on) {
  // Held until the coroutine ends, across the request to the agent. Otherwise two first
  // subscribers could both read a count of 0 and both ask for a start.
  auto guard = co_await hub->lock_audio();
  auto ask = [=](AgentHub& hub) { return hub.audio_membership(agent_id, lease_id, services_id); };
  auto add = [=](AgentHub& hub) { hub.join_audio_lease(agent_id, lease_id, services_id); };
  auto remove = [=](AgentHub& hub) { hub.leave_audio_lease(agent_id, lease_id, services_id); };
  const AudioMembership m = co_await hub->call(ask);
  if (on) {
    if (m.member) co_return std::expected<void, HostError>{};
    if (m.count > 0) {
      co_await hub->call(add);
      co_return std::expected<void, HostError>{};
    }
    auto started = co_await request_system_audio(hub, agent_id, lease_id, true);
    if (started) {
      co_await hub->call(add);
      co_return std::expected<void, HostError>{};
    }
    // A failed start does not prove that the agent did nothing: after a timeout the capture may
    // still come up. The stop covers that case; its own failure is logged and the caller gets the
    // start's error.
    auto cleanup = co_await request_system_audio(hub, agent_id, lease_id, false);
    if (!cleanup) {
      kAudioLog.warn(fmt::format("failed audio start cleanup: {}", cleanup.error().display()), kv("agent", agent_id),
                     kv("lease", lease_id));
    }
    co_return std::unexpected(started.error());
  }
  if (!m.member) co_return std::expected<void, HostError>{};
  // With two subscribers the first to leave just goes from the table; the second finds a count of
  // 1 and has the agent stop.
  if (m.count > 1) {
    co_await hub->call(remove);
    co_return std::expected<void, HostError>{};
  }
  auto stopped = co_await request_system_audio(hub, agent_id, lease_id, false);
  if (!stopped) {
    // With no agent left there is nothing to stop, so the entry is removed as after a normal stop.
    // Other errors keep the membership, and a later call can try the stop again.
    if (stopped.error().kind() != HostError::Kind::NoConsoleUser) co_return std::unexpected(stopped.error());
    kAudioLog.debug("audio agent already disconnected", kv("agent", agent_id), kv("lease", lease_id));
  }
  co_await hub->call(remove);
  co_return std::expected<void, HostError>{};
}

boost::asio::awaitable<void> cleanup_subscription(std::shared_ptr<AgentHub> hub, std::uint64_t agent_id,
                                                  std::uint64_t lease_id, std::uint64_t services_id) {
  auto r = co_await run_lease(std::move(hub), agent_id, lease_id, services_id, false);
  if (!r) kAudioLog.warn(fmt::format("audio subscription cleanup failed: {}", r.error().display()));
}

// Returning ends the feed, as the queue's sender goes with the coroutine. Lag on the blocks costs
// some sound and is passed over; an error on the failures ends the loop, since a missed notice may
// have been about this agent.
boost::asio::awaitable<void> forward_audio(kova_rt::broadcast::Receiver<kova_session::AudioBlock> blocks,
                                           kova_rt::broadcast::Receiver<AudioFailure> failures,
                                           kova_rt::mpsc::Sender<kova_session::AudioBlock> queue,
                                           std::uint64_t agent_id) {
  for (;;) {
    // The session's receiver going away is seen here, at the next item of
    // either broadcast.
    if (queue.is_closed()) co_return;
    // Neither source has priority: each pass starts at a random one.
    thread_local std::minstd_rand pick(std::random_device{}());
    auto next = co_await kova_rt::select_from(pick() % 2, blocks.on_recv(), failures.on_recv());
    if (next.index() == 0) {
      auto& block = std::get<0>(next);
      if (!block) {
        if (block.error().kind != kova_rt::RecvError::Kind::Lagged) co_return;
        kAudioLog.warn("system audio subscriber missed captured blocks", kv("dropped", block.error().missed));
        continue;
      }
      if (!co_await queue.send(std::move(*block))) co_return;
      continue;
    }
    auto& failure = std::get<1>(next);
    if (!failure) {
      kAudioLog.warn(fmt::format("audio failure notifications stopped: {}", failure.error().text()));
      co_return;
    }
    // One broadcast carries the failures of different agents.
    if (failure->agent_id != agent_id) continue;
    kAudioLog.warn(fmt::format("system audio capture stopped: {}", failure->text), kv("agent", agent_id));
    co_return;
  }
}

}  // namespace kova_host::service::audio

namespace kova_host::service {

AudioMembership AgentHub::audio_membership(std::uint64_t agent_id, std::uint64_t lease_id,
                                           std::uint64_t services_id) const {
  kova_rt::assert_on(strand_);
  for (const auto& l : audio_leases_.leases) {
    if (l.agent_id != agent_id || l.lease_id != lease_id) continue;
    return AudioMembership{l.services.size(), std::ranges::find(l.services, services_id) != l.services.end()};
  }
  return {};
}

void AgentHub::join_audio_lease(std::uint64_t agent_id, std::uint64_t lease_id, std::uint64_t services_id) {
  kova_rt::assert_on(strand_);
  for (auto& l : audio_leases_.leases) {
    if (l.agent_id != agent_id || l.lease_id != lease_id) continue;
    // Joining twice counts once, so one leave is enough to undo it.
    if (std::ranges::find(l.services, services_id) == l.services.end()) l.services.push_back(services_id);
    return;
  }
  audio_leases_.leases.push_back(AudioLease{agent_id, lease_id, {services_id}});
}

void AgentHub::leave_audio_lease(std::uint64_t agent_id, std::uint64_t lease_id, std::uint64_t services_id) {
  kova_rt::assert_on(strand_);
  auto& leases = audio_leases_.leases;
  for (auto it = leases.begin(); it != leases.end(); ++it) {
    if (it->agent_id != agent_id || it->lease_id != lease_id) continue;
    std::erase(it->services, services_id);
    // The entry goes with its last subscriber, so no entry stays with an empty list. The erase
    // invalidates `it`; the return must follow before the loop advances.
    if (it->services.empty()) leases.erase(it);
    return;
  }
}

}  // namespace kova_host::service
