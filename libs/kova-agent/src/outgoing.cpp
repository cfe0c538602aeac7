#include "kova_agent/outgoing.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kova_rt/log.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_host::agent {

namespace {

const kova_rt::log::Logger kOutgoingLog("kova_host::agent");

constexpr std::array<std::string_view, 23> kAgentMessageNames = {
    "Hello",         "Proof",           "LeaseEnded",        "StreamStarted",    "StreamFailed",
    "VideoFrame",    "ScreenUpdate",    "TaskResult",        "DisplaysChanged",  "TextFocusChanged",
    "ClipboardChanged", "CursorMoved",  "ScreenLockChanged", "OsPermissions",    "SystemAudioChunk",
    "ConsoleLost",   "ConsoleRegained", "InputDropped",      "CursorShapeChanged", "SystemAudioFailed",
    "ResourceUsage", "PipelineStats",   "MicrophoneChunk",
};
static_assert(std::variant_size_v<AgentMessage> == kAgentMessageNames.size());

// An upper bound of the encoded size, without encoding (texts and byte strings
// are only referenced).
std::size_t encoded_bound(const AgentMessage& message) {
  using C = kova_wire::compact::Codec<AgentMessage>;
  typename C::Enc enc;
  C::push(enc, message);
  return C::bound(enc);
}

}  // namespace

std::string_view message_name(const AgentMessage& message) { return kAgentMessageNames[message.index()]; }

bool fit_for_link(AgentMessage& message, std::size_t limit) {
  if (encoded_bound(message) <= limit) return true;
  const std::size_t size = kova_wire::compact::encode(message).size();
  if (size <= limit) return true;
  if (auto* result = std::get_if<TaskResult>(&message)) {
    result->result = std::unexpected(fmt::format("result too large for the link ({} bytes)", size));
    return true;
  }
  kOutgoingLog.warn("agent message too large for the link dropped", kova_rt::log::kv("msg", message_name(message)),
                    kova_rt::log::kv("bytes", size));
  return false;
}

void send_to_service(OutgoingSender& out, AgentMessage message) {
  if (!fit_for_link(message)) return;
  auto r = out.try_send(std::move(message));
  if (!r) {
    const std::string_view reason =
        r.error() == kova_rt::TrySendError::Full ? "no available capacity" : "channel closed";
    kOutgoingLog.warn(fmt::format("agent message to the service dropped: {}", reason));
  }
}

void send_blocking(OutgoingSender& out, AgentMessage message) {
  if (!fit_for_link(message)) return;
  (void)out.blocking_send(std::move(message));
}

}  // namespace kova_host::agent
