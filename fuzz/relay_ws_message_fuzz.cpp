// The WebSocket relay leg's reading of one received message: the first input
// byte says whether the message was binary, the rest is the message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kova_net/relay/relay_ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_net;
  if (size == 0) return 0;
  const bool binary = (data[0] & 1) != 0;
  std::span<const std::uint8_t> msg(data + 1, size - 1);
  auto m = read_ws_relay_message(binary, msg);
  if (auto* p = std::get_if<WsRelayMessage::Packet>(&m.value)) {
    if (!binary || msg.empty() || msg[0] != kWsPacketType || p->bytes.size() + 1 != msg.size()) __builtin_trap();
  }
  if (auto* c = std::get_if<WsRelayMessage::Control>(&m.value)) {
    (void)check_relay_bound(c->message);
    if (!binary || msg[0] != kWsControlType) __builtin_trap();
  }
  return 0;
}
