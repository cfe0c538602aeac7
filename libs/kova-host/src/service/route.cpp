/*
 * Handles each message that an agent sends to the hub, on the hub's strand. route_agent_message
 * picks the handler by message type: console changes become arbiter events, task results wake the
 * caller that send_request filed, and audio goes out to subscribers. Any registered agent may
 * answer its own requests or report usage, but audio and published permissions count only from the
 * console holder, so an agent in the background can't speak for the console.
 */
#include "kova_host/service/route.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "kova_host/service/console.hpp"
#include "kova_rt/log.hpp"

namespace kova_host::service {

namespace {

using kova_rt::log::kv;
using route::kMaxAudioChannels;
using route::kMaxMicrophoneSamples;
const kova_rt::log::Logger kRouteLog("kova_host::service::route");

}  // namespace

// Completes a request filed by send_request. The slot is looked up under the sending agent, so one
// agent can't answer another's request. Unknown, forgotten or already answered ids are ignored.
void AgentHub::request_result(std::uint64_t agent_id, msg::TaskResult&& m) {
  auto agent = agents_.find(agent_id);
  if (agent == agents_.end()) return;
  auto slot = agent->second.pending.find(m.task);
  if (slot == agent->second.pending.end()) return;
  // Moved out and erased before the send, so a second result with the same id finds nothing.
  auto reply = std::move(slot->second);
  agent->second.pending.erase(slot);
  (void)reply.send(std::move(m.result));  // an abandoned waiter hands it back; dropped
}

// Each agent's flags are kept in its own entry, but only the holder's are published. Repeating the
// same flags wakes nobody.
void AgentHub::permissions(std::uint64_t agent_id, const msg::OsPermissions& m) {
  const AgentPermissions flags{m.screen_recording, m.accessibility, m.microphone};
  bool changed = false;
  if (auto it = agents_.find(agent_id); it != agents_.end()) it->second.permissions = flags;
  if (from_holder(agent_id)) {
    // Compared before the store overwrites the old value; the notification follows the store, so
    // whoever wakes reads the new flags.
    changed = holder_permissions_.load() != flags;
    holder_permissions_.store(flags);
  }
  if (changed) permissions_changed_.notify_one();
}

// Chunks with a channel count outside 1 to kMaxAudioChannels, or from an agent that isn't the
// holder, are dropped without a reply.
void AgentHub::system_audio(std::uint64_t agent_id, msg::SystemAudioChunk&& m) {
  if (m.channels < 1 || m.channels > kMaxAudioChannels || !from_holder(agent_id)) return;
  kova_session::AudioBlock block;
  // The samples are moved into one shared, constant buffer, so the block can go to many
  // subscribers without copying the audio.
  block.samples = std::make_shared<const std::vector<float>>(std::move(m.samples));
  block.channels = m.channels;
  block.capture_us = m.at_us;
  (void)system_audio_.send(std::move(block));
}

// Works like system_audio, but the input is taken as mono, so the limit is on the number of
// samples.
void AgentHub::microphone(std::uint64_t agent_id, msg::MicrophoneChunk&& m) {
  if (m.samples.size() > kMaxMicrophoneSamples || !from_holder(agent_id)) return;
  kova_session::AudioBlock block;
  block.samples = std::make_shared<const std::vector<float>>(std::move(m.samples));
  block.channels = 1;
  block.capture_us = m.at_us;
  (void)microphone_.send(std::move(block));
}

void AgentHub::audio_failed(std::uint64_t agent_id, msg::SystemAudioFailed&& m) {
  if (!from_holder(agent_id)) return;
  kRouteLog.warn(fmt::format("system audio capture failed: {}", m.error), kv("agent", agent_id));
  // All of this agent's leases go before the failure is announced, so a listener that reacts by
  // asking again doesn't meet leases of a dead capture.
  std::erase_if(audio_leases_.leases, [&](const AudioLease& l) { return l.agent_id == agent_id; });
  (void)audio_failures_.send(AudioFailure{agent_id, std::move(m.error)});
}

// Usage is booked under the process id from the agent's registration, not one named in the
// message, and stamped with the hub's clock.
void AgentHub::resource_usage(std::uint64_t agent_id, const msg::ResourceUsage& m) {
  const auto it = agents_.find(agent_id);
  if (it == agents_.end()) return;
  resources_->record_usage(static_cast<std::int32_t>(it->second.pid), m.cpu_ns, m.footprint, clock_->now());
}

// The message is taken by value so that handlers can move large parts, such as samples, out of it.
// A handler must not be followed by further use of the message.
void AgentHub::route_agent_message(std::uint64_t agent_id, msg::AgentMessage message) {
  kova_rt::assert_on(strand_);
  if (kova_rt::log::enabled(kRouteLog.target(), kova_rt::log::Level::Trace)) {
    kRouteLog.trace("from child", kv("agent", agent_id), kv("msg", message.index()));
  }
  // The branch is chosen at compile time for each message type. A type without a branch is ignored
  // silently, so a new message needs its own branch here to have any effect.
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        namespace ev = arbiter::event;
        if constexpr (std::is_same_v<M, msg::Hello> || std::is_same_v<M, msg::Proof>) {
          kRouteLog.warn("handshake message after authentication", kv("agent", agent_id));
        } else if constexpr (std::is_same_v<M, msg::LeaseEnded>) {
          apply_console_event(ev::LeaseEnded{agent_id, m.lease});
        } else if constexpr (std::is_same_v<M, msg::VideoFrame> || std::is_same_v<M, msg::ScreenUpdate> ||
                             std::is_same_v<M, msg::PipelineStats> || std::is_same_v<M, msg::StreamStarted> ||
                             std::is_same_v<M, msg::StreamFailed>) {
          // Stream output is the link's: it never reaches the hub.
          kRouteLog.trace("stream output outside its link dropped", kv("agent", agent_id));
        } else if constexpr (std::is_same_v<M, msg::TaskResult>) {
          request_result(agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::DisplaysChanged>) {
          display_layout(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::TextFocusChanged>) {
          text_focus(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::ClipboardChanged>) {
          clipboard_formats(agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::CursorMoved>) {
          cursor_moved(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::ScreenLockChanged>) {
          screen_lock(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::OsPermissions>) {
          permissions(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::SystemAudioChunk>) {
          system_audio(agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::ConsoleLost>) {
          apply_console_event(ev::HolderYielded{agent_id});
        } else if constexpr (std::is_same_v<M, msg::ConsoleRegained>) {
          apply_console_event(ev::AgentOnConsole{agent_id});
        } else if constexpr (std::is_same_v<M, msg::InputDropped>) {
          kRouteLog.debug("agent dropped stale input", kv("agent", agent_id), kv("count", m.count));
        } else if constexpr (std::is_same_v<M, msg::CursorShapeChanged>) {
          cursor_shape(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::SystemAudioFailed>) {
          audio_failed(agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::ResourceUsage>) {
          resource_usage(agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::MicrophoneChunk>) {
          microphone(agent_id, std::move(m));
        }
      },
      message);
}

}  // namespace kova_host::service
