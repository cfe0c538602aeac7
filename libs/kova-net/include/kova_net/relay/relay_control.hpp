// Relay control messages as the relay legs use them: the builders, the two
// encoded forms (a varint-length-prefixed frame on the UDP leg's QUIC control
// stream, the bare message after a 0x00 byte on the WebSocket leg), the
// decoder, the frame reader of the control stream, and the judgement of a
// bind answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/signal/v1/relay.kova.hpp"
#include "kova_net/net_error.hpp"
#include "kova_net/socket_addr.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

using RelayControl = kova::signal::v1::RelayControl;

// The largest control message a frame carries, inclusive (the prefix is not
// counted).
inline constexpr std::size_t kMaxRelayControlFrame = 16'384;
// Longest varint length prefix of a control frame.
inline constexpr std::size_t kMaxRelayPrefixBytes = 5;
// Counter of every close the host sends.
inline constexpr std::uint64_t kRelayCloseCounter = ~std::uint64_t{0};

// Why a control frame could not be written or cut from the stream.
struct RelayFrameError {
  enum class Kind : std::uint8_t {
    FailedEarlier,    // "decoder failed earlier; the stream must be reset"
    MalformedVarint,  // "malformed varint"
    TooLarge,         // "frame of {} bytes exceeds the {}-byte limit"
  };
  Kind kind = Kind::FailedEarlier;
  std::uint64_t length = 0;
  std::size_t limit = 0;

  std::string message() const;
  friend bool operator==(const RelayFrameError&, const RelayFrameError&) = default;
};

// --- builders ----------------------------------------------------------------

// Arm 1 with a copy of `ticket` and `nonce`; empty envelope fields.
RelayControl relay_control_bind(std::span<const std::uint8_t> ticket, std::uint32_t nonce);
// Arm 3; the envelope carries a second copy of the allocation and the side.
RelayControl relay_control_refresh(std::span<const std::uint8_t> allocation, std::uint32_t side,
                                   std::uint16_t channel, std::uint64_t counter);
// Arm 4 with the all-ones counter; the envelope repeats allocation and side.
RelayControl relay_control_close(std::span<const std::uint8_t> allocation, std::uint32_t side,
                                 std::uint16_t channel);

// 32 random bits; the clock-seeded stand-in when the entropy source fails
// (a nonce need not be secret).
std::uint32_t relay_bind_nonce();
// The first message of every leg: a bind with the ticket and a fresh nonce.
RelayControl make_relay_bind(std::span<const std::uint8_t> ticket);

// --- encodings -----------------------------------------------------------------

// Varint of the length, then the message; over 16,384 message bytes refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RelayFrameError> encode_relay_control(
    const RelayControl& message);
// `prefix` followed by the bare message (the WebSocket leg's 0x00 form).
std::vector<std::uint8_t> encode_relay_control_plain(const RelayControl& message,
                                                     std::optional<std::uint8_t> prefix = std::nullopt);
// One whole message; nothing when it does not decode. Unknown fields are
// skipped; every other wire violation and bad UTF-8 refuse the message.
[[nodiscard]] std::optional<RelayControl> decode_relay_control(std::span<const std::uint8_t> bytes);

// Cuts varint-prefixed frames out of the control stream. Once it fails it
// stays failed. Owned by the one task that reads the stream.
class RelayFrameReader {
 public:
  explicit RelayFrameReader(std::size_t max_frame = kMaxRelayControlFrame) : max_frame_(max_frame) {}

  // Adds received bytes; frames returned earlier become invalid.
  void append(std::span<const std::uint8_t> bytes);
  // The next whole frame (a view into the buffer), nothing yet, or the error.
  [[nodiscard]] std::expected<std::optional<std::span<const std::uint8_t>>, RelayFrameError> next_frame();
  void set_failed() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t max_frame_;
  bool failed_ = false;
};

// --- bind answers ----------------------------------------------------------------

// What an accepted bind answer grants.
struct RelayBinding {
  std::vector<std::uint8_t> allocation;  // 16 bytes
  std::optional<std::uint32_t> max_kbps;
  std::optional<SocketAddr> observed_addr;
  std::uint32_t side = 0;
  std::uint16_t channel = 0;

  friend bool operator==(const RelayBinding&, const RelayBinding&) = default;
};

// Judges the answer to a bind (anything but a peer-ready notice): a
// `RelayBound` with a channel below 65,536, a 16-byte allocation and side 0
// or 1 is accepted; everything else is a `Relay` error with its text.
[[nodiscard]] std::expected<RelayBinding, EndpointError> check_relay_bound(const RelayControl& answer);

// The `Relay` variant with `text`.
EndpointError relay_error(std::string text);

}  // namespace kova_net
