// The STUN messages the host speaks: Binding requests, indications and
// responses with the small attribute set ICE and server-reflexive discovery
// need.
//
// The decoder is strict where a sloppy one would let a stray datagram through
// (cookie, exact length, attribute framing, attribute count) and lenient
// where the protocol asks it to be: attributes outside our set are skipped,
// and after MESSAGE-INTEGRITY only FINGERPRINT counts. A FINGERPRINT that is
// present must match; MESSAGE-INTEGRITY is checked by the caller that holds
// the key (`verify_integrity`), because the decoder does not know it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova_net/socket_addr.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;
// Neither side sends larger STUN datagrams (size probes stop at 1452).
inline constexpr std::size_t kStunMaxMessage = 1500;
inline constexpr std::size_t kStunMaxAttributes = 32;
// USERNAME: what a peer may send us, and what we send after preparation.
inline constexpr std::size_t kStunMaxUsernameDecoded = 513;
inline constexpr std::size_t kStunMaxUsernameEncoded = 508;
// ERROR-CODE reasons are kept to this many characters.
inline constexpr std::size_t kStunMaxReasonChars = 128;
// MESSAGE-INTEGRITY attribute: 4-byte header and an HMAC-SHA1 value.
inline constexpr std::size_t kStunIntegritySize = 24;
inline constexpr std::size_t kStunFingerprintSize = 8;

// The 96-bit transaction id: a 64-bit part then a 32-bit part, big-endian.
struct TransactionId {
  std::array<std::uint8_t, 12> bytes{};

  static TransactionId from_parts(std::uint64_t high, std::uint32_t low);
  std::string to_hex() const;
  friend bool operator==(const TransactionId&, const TransactionId&) = default;
};

struct TransactionIdHash {
  std::size_t operator()(const TransactionId& id) const noexcept;
};

// Transaction ids from one SplitMix64 state: the 64-bit part is the mix of
// s + g, the 32-bit part the low half of the mix of s + 2g, and the state
// moves on by 2g.
class TransactionIdGen {
 public:
  explicit TransactionIdGen(std::uint64_t seed) : state_(seed) {}
  TransactionId next();

 private:
  std::uint64_t state_;
};

// The attribute set, in the order of the variant below.
namespace stun {
struct XorMappedAddress {
  SocketAddr addr;
  friend bool operator==(const XorMappedAddress&, const XorMappedAddress&) = default;
};
struct Username {
  std::string value;  // bytes as sent
  friend bool operator==(const Username&, const Username&) = default;
};
struct Priority {
  std::uint32_t value = 0;
  friend bool operator==(const Priority&, const Priority&) = default;
};
struct UseCandidate {
  friend bool operator==(const UseCandidate&, const UseCandidate&) = default;
};
struct IceControlled {
  std::uint64_t tie_breaker = 0;
  friend bool operator==(const IceControlled&, const IceControlled&) = default;
};
struct IceControlling {
  std::uint64_t tie_breaker = 0;
  friend bool operator==(const IceControlling&, const IceControlling&) = default;
};
struct ErrorCode {
  std::uint16_t code = 0;  // 300 to 699
  std::string reason;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};
struct Padding {
  std::size_t length = 0;  // value bytes, before the 4-byte alignment
  friend bool operator==(const Padding&, const Padding&) = default;
};
}  // namespace stun

using StunAttr = std::variant<stun::XorMappedAddress, stun::Username, stun::Priority, stun::UseCandidate,
                              stun::IceControlled, stun::IceControlling, stun::ErrorCode, stun::Padding>;

// Binding is the only method; the class comes from the type field.
enum class StunClass : std::uint8_t { Request, Indication, Success, Error };

struct StunMessage {
  StunClass cls = StunClass::Request;
  TransactionId id;
  // Known attributes before MESSAGE-INTEGRITY, in message order.
  std::vector<StunAttr> attrs;
  // Where the MESSAGE-INTEGRITY attribute starts in the datagram.
  std::optional<std::size_t> integrity_offset;
  // A FINGERPRINT was present (it matched, or the message would not decode).
  bool fingerprint = false;

  // The first attribute of type T, if any.
  template <class T>
  const T* find() const {
    for (const auto& a : attrs)
      if (const T* v = std::get_if<T>(&a)) return v;
    return nullptr;
  }
};

enum class StunDecodeError : std::uint8_t {
  NotStun,            // "not a STUN message"
  BadLength,          // "STUN length does not match the datagram"
  BadType,            // "not a Binding message"
  BadAttribute,       // "malformed STUN attribute"
  TooManyAttributes,  // "too many STUN attributes"
  UsernameTooLong,    // "STUN username too long"
  BadFingerprint,     // "STUN fingerprint does not match"
};
std::string_view to_string(StunDecodeError e);

enum class StunEncodeError : std::uint8_t {
  BadUsername,     // "STUN username not allowed"
  UsernameTooLong, // "STUN username too long"
  BadErrorCode,    // "STUN error code out of range"
  TooLarge,        // "STUN message too large"
};
std::string_view to_string(StunEncodeError e);

// The cheap test the STUN client applies before decoding: at least 20 and at
// most 1500 bytes, first byte at most 63, the magic cookie, and the length
// field plus 20 equal to the datagram's length.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

std::expected<StunMessage, StunDecodeError> decode_stun(std::span<const std::uint8_t> datagram);

// True when `msg` (decoded from `datagram`) carries a MESSAGE-INTEGRITY whose
// HMAC-SHA1 under `key` matches. The comparison takes the same time wherever
// the values differ.
bool verify_integrity(std::span<const std::uint8_t> datagram, const StunMessage& msg,
                      std::span<const std::uint8_t> key);

// USERNAME preparation: valid UTF-8 without control characters, not empty,
// with every non-ASCII space mapped to U+0020; nullopt when not allowed.
std::optional<std::string> prepare_username(std::string_view text);

struct StunEncodeOptions {
  // Appends MESSAGE-INTEGRITY keyed with these bytes when set.
  std::optional<std::span<const std::uint8_t>> integrity_key;
  bool fingerprint = false;
};

std::expected<std::vector<std::uint8_t>, StunEncodeError> encode_stun(StunClass cls, const TransactionId& id,
                                                                       std::span<const StunAttr> attrs,
                                                                       const StunEncodeOptions& options = {});

// A view of a text's bytes, for keys given as passwords.
inline std::span<const std::uint8_t> stun_key(std::string_view password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

}  // namespace kova_net
