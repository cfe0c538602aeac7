// Frames from a child, and from the daemon as the agent reads them: the first
// byte picks the direction, the rest is one frame's payload. Any payload must
// decode or be refused without a crash or an allocation beyond what it holds;
// a value that decodes must encode to a form that decodes and encodes to the
// same bytes again (bytes, not values: a float sample may be a NaN).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_wire/compact/ipc_messages.hpp"

using namespace kova_wire::compact::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  if (data[0] & 1) {
    const auto message = decode_service_message(payload);
    if (!message) return 0;
    const auto bytes = encode_service_message(*message);
    const auto again = decode_service_message(bytes);
    if (!again || encode_service_message(*again) != bytes) std::abort();
  } else {
    const auto message = decode_agent_message(payload);
    if (!message) return 0;
    const auto bytes = encode_agent_message(*message);
    const auto again = decode_agent_message(bytes);
    if (!again || encode_agent_message(*again) != bytes) std::abort();
  }
  return 0;
}
