#include "kova_host/service/route.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "agent_output.hpp"
#include "kova_host/service/console.hpp"
#include "kova_rt/log.hpp"

namespace kova_host::service::route {

namespace {

using kova_rt::log::kv;
const kova_rt::log::Logger kRouteLog("kova_host::service::route");

void request_result(AgentHub& hub, std::uint64_t agent_id, msg::TaskResult&& m) {
  auto agent = hub.agents.find(agent_id);
  if (agent == hub.agents.end()) return;
  auto slot = agent->second.pending.find(m.task);
  if (slot == agent->second.pending.end()) return;
  auto reply = std::move(slot->second);
  agent->second.pending.erase(slot);
  (void)reply.send(std::move(m.result));  // an abandoned waiter hands it back; dropped
}

void permissions(AgentHub& hub, std::uint64_t agent_id, const msg::OsPermissions& m) {
  const AgentPermissions flags{m.screen_recording, m.accessibility, m.microphone};
  bool changed = false;
  if (auto it = hub.agents.find(agent_id); it != hub.agents.end()) it->second.permissions = flags;
  if (detail::from_holder(hub, agent_id)) {
    changed = hub.holder_permissions.load() != flags;
    hub.holder_permissions.store(flags);
  }
  if (changed) hub.permissions_changed.notify_one();
}

void system_audio(AgentHub& hub, std::uint64_t agent_id, msg::SystemAudioChunk&& m) {
  if (m.channels < 1 || m.channels > kMaxAudioChannels || !detail::from_holder(hub, agent_id)) return;
  kova_session::AudioBlock block;
  block.samples = std::make_shared<const std::vector<float>>(std::move(m.samples));
  block.channels = m.channels;
  block.capture_us = m.at_us;
  (void)hub.system_audio.send(std::move(block));
}

void microphone(AgentHub& hub, std::uint64_t agent_id, msg::MicrophoneChunk&& m) {
  if (m.samples.size() > kMaxMicrophoneSamples || !detail::from_holder(hub, agent_id)) return;
  kova_session::AudioBlock block;
  block.samples = std::make_shared<const std::vector<float>>(std::move(m.samples));
  block.channels = 1;
  block.capture_us = m.at_us;
  (void)hub.microphone.send(std::move(block));
}

void audio_failed(AgentHub& hub, std::uint64_t agent_id, msg::SystemAudioFailed&& m) {
  if (!detail::from_holder(hub, agent_id)) return;
  kRouteLog.warn(fmt::format("system audio capture failed: {}", m.error), kv("agent", agent_id));
  std::erase_if(hub.audio_leases.leases, [&](const AudioLease& l) { return l.agent_id == agent_id; });
  (void)hub.audio_failures.send(AudioFailure{agent_id, std::move(m.error)});
}

void resource_usage(AgentHub& hub, std::uint64_t agent_id, const msg::ResourceUsage& m) {
  const auto it = hub.agents.find(agent_id);
  if (it == hub.agents.end()) return;
  hub.resources->record_usage(static_cast<std::int32_t>(it->second.pid), m.cpu_ns, m.footprint, hub.clock->now());
}

}  // namespace

void route_agent_message(AgentHub& hub, std::uint64_t agent_id, msg::AgentMessage message) {
  kova_rt::assert_on(hub.strand);
  if (kova_rt::log::enabled(kRouteLog.target(), kova_rt::log::Level::Trace)) {
    kRouteLog.trace("from child", kv("agent", agent_id), kv("msg", message.index()));
  }
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        namespace ev = arbiter::event;
        if constexpr (std::is_same_v<M, msg::Hello> || std::is_same_v<M, msg::Proof>) {
          kRouteLog.warn("handshake message after authentication", kv("agent", agent_id));
        } else if constexpr (std::is_same_v<M, msg::LeaseEnded>) {
          console::apply_console_event(hub, ev::LeaseEnded{agent_id, m.lease});
        } else if constexpr (std::is_same_v<M, msg::VideoFrame> || std::is_same_v<M, msg::ScreenUpdate> ||
                             std::is_same_v<M, msg::PipelineStats> || std::is_same_v<M, msg::StreamStarted> ||
                             std::is_same_v<M, msg::StreamFailed>) {
          // Stream output is the link's: it never reaches the hub.
          kRouteLog.trace("stream output outside its link dropped", kv("agent", agent_id));
        } else if constexpr (std::is_same_v<M, msg::TaskResult>) {
          request_result(hub, agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::DisplaysChanged>) {
          detail::display_layout(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::TextFocusChanged>) {
          detail::text_focus(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::ClipboardChanged>) {
          detail::clipboard_formats(hub, agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::CursorMoved>) {
          detail::cursor_moved(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::ScreenLockChanged>) {
          detail::screen_lock(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::OsPermissions>) {
          permissions(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::SystemAudioChunk>) {
          system_audio(hub, agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::ConsoleLost>) {
          console::apply_console_event(hub, ev::HolderYielded{agent_id});
        } else if constexpr (std::is_same_v<M, msg::ConsoleRegained>) {
          console::apply_console_event(hub, ev::AgentOnConsole{agent_id});
        } else if constexpr (std::is_same_v<M, msg::InputDropped>) {
          kRouteLog.debug("agent dropped stale input", kv("agent", agent_id), kv("count", m.count));
        } else if constexpr (std::is_same_v<M, msg::CursorShapeChanged>) {
          detail::cursor_shape(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::SystemAudioFailed>) {
          audio_failed(hub, agent_id, std::move(m));
        } else if constexpr (std::is_same_v<M, msg::ResourceUsage>) {
          resource_usage(hub, agent_id, m);
        } else if constexpr (std::is_same_v<M, msg::MicrophoneChunk>) {
          microphone(hub, agent_id, std::move(m));
        }
      },
      message);
}

}  // namespace kova_host::service::route
