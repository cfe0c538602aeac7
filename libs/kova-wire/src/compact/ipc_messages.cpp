/*
 * Names child kinds and gives the agent and service messages their encode and decode entry points,
 * which forward to the shared templates. Decoding reports failure through the `DecodeError` of the
 * result.
 */
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_wire::compact::ipc {

std::string_view to_string(ChildKind kind) {
  switch (kind) {
    case ChildKind::Gui: return "Gui";
    case ChildKind::Login: return "Login";
    case ChildKind::Worker: return "Worker";
  }
  // Reached for a value outside the listed enumerators, which an enum can hold after a cast.
  return "Unknown";
}

void encode_agent_message_into(Bytes& out, const AgentMessage& message) { encode_into(out, message); }

void encode_agent_message_referencing(Bytes& out, const AgentMessage& message, std::vector<column::Reference>& refs,
                                      std::size_t min_bytes) {
  // Works through a thread-local pointer, not an argument: `write_value_byte_column` finds this
  // object while `encode_into` runs, so it must stay alive across that call. Pieces listed in
  // `refs` are absent from `out`, which is therefore not the whole encoding by itself.
  const column::ReferenceRuns runs(refs, min_bytes);
  encode_into(out, message);
}
void encode_service_message_into(Bytes& out, const ServiceMessage& message) { encode_into(out, message); }

Bytes encode_agent_message(const AgentMessage& message) { return encode(message); }
Bytes encode_service_message(const ServiceMessage& message) { return encode(message); }

std::expected<AgentMessage, DecodeError> decode_agent_message(std::span<const std::uint8_t> bytes) {
  return decode<AgentMessage>(bytes);
}

std::expected<AgentMessage, DecodeError> decode_agent_message(std::span<const std::uint8_t> bytes,
                                                              const std::shared_ptr<const void>& owner) {
  return decode<AgentMessage>(bytes, owner);
}

std::expected<ServiceMessage, DecodeError> decode_service_message(std::span<const std::uint8_t> bytes) {
  return decode<ServiceMessage>(bytes);
}

}  // namespace kova_wire::compact::ipc
