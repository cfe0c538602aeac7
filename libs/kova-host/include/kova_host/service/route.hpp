// The router of agent messages: where each message of an admitted agent goes
// (console arbiter, display streams, display events, audio, request replies,
// the usage table). It never waits: what cannot be delivered is dropped.
#pragma once

#include <cstdint>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::route {

// Largest microphone block: 100 ms of mono 48 kHz audio.
inline constexpr std::size_t kMaxMicrophoneSamples = 4'800;
inline constexpr std::uint16_t kMaxAudioChannels = 8;

void route_agent_message(AgentHub& hub, std::uint64_t agent_id, msg::AgentMessage message);

}  // namespace kova_host::service::route
