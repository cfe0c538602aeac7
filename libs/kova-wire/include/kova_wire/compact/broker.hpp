// Messages of the link between the daemon and kova-broker, in the compact
// encoding, one value per frame.
//
// The daemon sends BrokerHello, then BrokerSession with the console owner it
// knows, and reads ConsoleOwner replies. The other alternatives are never sent
// or expected by the daemon, but their positions bind the tags of those behind
// them, so they are declared with their field types all the same; their field
// names are neutral because the broker alone gives them meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_wire::compact {

inline constexpr std::uint32_t kBrokerProtocol = 7;

// The console owner as the broker reports it: two numbers and a text. Which
// number is which is the broker's business; the daemon compares them whole.
struct ConsoleIdentity {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::string text;

  bool operator==(const ConsoleIdentity&) const = default;
};
KOVA_COMPACT_RECORD(ConsoleIdentity, first, second, text)

// Daemon to broker.
struct BrokerHello {
  std::uint32_t protocol = kBrokerProtocol;
  bool operator==(const BrokerHello&) const = default;
};
struct BrokerEmpty {
  bool operator==(const BrokerEmpty&) const = default;
};
struct BrokerSession {
  std::optional<ConsoleIdentity> owner;  // the owner stored last; absent when none
  bool operator==(const BrokerSession&) const = default;
};
struct BrokerTexts {
  std::uint32_t number = 0;
  std::string first;
  std::string second;
  std::vector<std::string> texts;
  bool operator==(const BrokerTexts&) const = default;
};
struct BrokerNumbers {
  std::int32_t signed_number = 0;
  std::uint32_t number = 0;
  bool operator==(const BrokerNumbers&) const = default;
};
KOVA_COMPACT_RECORD(BrokerHello, protocol)
KOVA_COMPACT_RECORD(BrokerEmpty)
KOVA_COMPACT_RECORD(BrokerSession, owner)
KOVA_COMPACT_RECORD(BrokerTexts, number, first, second, texts)
KOVA_COMPACT_RECORD(BrokerNumbers, signed_number, number)

using BrokerRequest = std::variant<BrokerHello, BrokerEmpty, BrokerSession, BrokerTexts, BrokerNumbers>;

// Broker to daemon.
struct BrokerAccepted {
  bool operator==(const BrokerAccepted&) const = default;
};
struct ConsoleOwner {
  std::optional<ConsoleIdentity> owner;
  bool operator==(const ConsoleOwner&) const = default;
};
struct BrokerCode {
  std::uint32_t code = 0;
  std::string text;
  bool operator==(const BrokerCode&) const = default;
};
struct BrokerMessage {
  std::string text;
  bool operator==(const BrokerMessage&) const = default;
};
KOVA_COMPACT_RECORD(BrokerAccepted)
KOVA_COMPACT_RECORD(ConsoleOwner, owner)
KOVA_COMPACT_RECORD(BrokerCode, code, text)
KOVA_COMPACT_RECORD(BrokerMessage, text)

using BrokerReply = std::variant<BrokerAccepted, ConsoleOwner, BrokerCode, BrokerMessage>;

[[nodiscard]] Bytes encode_broker_request(const BrokerRequest& request);
[[nodiscard]] std::expected<BrokerReply, DecodeError> decode_broker_reply(std::span<const std::uint8_t> bytes);

}  // namespace kova_wire::compact
