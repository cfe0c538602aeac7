// One binary WebSocket message from the signalling server. Nothing may crash,
// and an envelope that decodes must decode again from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_signal/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = kova_signal::decode_signal_to_client(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const std::string body = decoded->encode(kova_wire::Profile::Strict);
  auto again = kova::signal::v1::SignalToClient::decode(body, kova_wire::Profile::Strict);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
