/*
 * Thin entry points for broker messages: both functions forward to the shared `encode` and
 * `decode` templates.
 */
#include "kova_wire/compact/broker.hpp"

namespace kova_wire::compact {

Bytes encode_broker_request(const BrokerRequest& request) { return encode(request); }

std::expected<BrokerReply, DecodeError> decode_broker_reply(std::span<const std::uint8_t> bytes) {
  return decode<BrokerReply>(bytes);
}

}  // namespace kova_wire::compact
