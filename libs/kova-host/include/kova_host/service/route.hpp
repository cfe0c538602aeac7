// The limits of the audio an agent reports. The router of agent messages
// (AgentHub::route_agent_message) drops a block beyond them.
#pragma once

#include <cstdint>

#include "kova_host/service/hub.hpp"

namespace kova_host::service::route {

// Largest microphone block: 100 ms of mono 48 kHz audio.
inline constexpr std::size_t kMaxMicrophoneSamples = 4'800;
inline constexpr std::uint16_t kMaxAudioChannels = 8;

}  // namespace kova_host::service::route
