// A QUIC client's first flight made by hand, for tests that send what our own
// client never would: a TLS 1.3 ClientHello of chosen extensions, sealed in an
// Initial of a chosen version (packet protection after RFC 9001, on
// libcrypto), and the reading of what a server answers, its Retry, its
// Version Negotiation and its Initial packets. Shares no code with the QUIC
// stack it checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kova_test::quic_initial {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kV1 = 0x00000001;
constexpr std::uint32_t kDraft29 = 0xff00001d;
constexpr std::uint32_t kDraft32 = 0xff000020;
// The provisional version 2 (draft-ietf-quic-v2): version 1 with rotated
// long-header types, its own Initial salt and "quicv2" key labels.
constexpr std::uint32_t kV2Draft = 0x709a50c4;
// The transport parameters extension: its codepoint since version 1, and the
// one of the drafts.
constexpr std::uint16_t kParamsExt = 0x39;
constexpr std::uint16_t kDraftParamsExt = 0xffa5;
// The least a client's Initial datagram holds.
constexpr std::size_t kInitialSize = 1200;

struct Extension {
  std::uint16_t type = 0;
  Bytes body;
};

// What a TLS 1.3 client offers beside the transport parameters: TLS 1.3 in
// supported_versions, x25519 in supported_groups with a key share,
// signature_algorithms, and `alpn` as the one application protocol (no
// application_layer_protocol_negotiation extension when it is empty).
std::vector<Extension> tls_extensions(std::string_view alpn);
// A client's transport parameters: its initial_source_connection_id and a
// few flow-control limits.
Bytes transport_params(std::span<const std::uint8_t> scid);
// One transport parameter with an integer value, to append to them.
Bytes transport_param(std::uint64_t id, std::uint64_t value);
// The ClientHello handshake message (TLS_AES_128_GCM_SHA256 only) with these
// extensions in this order.
Bytes client_hello(std::span<const Extension> extensions);

// One client attempt: its connection IDs, version and token, as the Initials
// it sends carry them.
struct Client {
  std::uint32_t version = kV1;
  Bytes dcid;  // the server's ID as the client knows it
  Bytes scid;
  Bytes token;
  std::uint32_t pn = 0;

  // The next Initial packet, carrying `crypto` from offset 0 in one CRYPTO
  // frame and padded to kInitialSize (more when `crypto` does not fit).
  Bytes initial(std::span<const std::uint8_t> crypto);
  // Takes the new destination ID and the token from a Retry; false when
  // `datagram` is no Retry of this version.
  bool take_retry(std::span<const std::uint8_t> datagram);
};

// What the server's Initial packets in one datagram carry, opened with the
// Initial keys of the client's current destination ID; or the versions of
// its Version Negotiation.
struct Reply {
  bool opened = false;                 // an Initial packet of the server opened
  std::optional<std::uint64_t> close;  // the error code of its CONNECTION_CLOSE
  bool crypto = false;                 // CRYPTO data (the ServerHello)
  std::vector<std::uint32_t> versions;  // a Version Negotiation's list, in order
};
Reply read_reply(const Client& client, std::span<const std::uint8_t> datagram);

// Sends `hello` in an Initial from a UDP socket of its own to 127.0.0.1:`port`
// and reads what comes back within `wait`: when `retry`, first a Retry, after
// which the Initial goes again with its token; then the server's Initial
// packets until one closes or carries CRYPTO data. A Version Negotiation
// ends it at any step. Replies of neither kind (nothing opened) are what
// came when none did.
struct Exchange {
  bool retried = false;
  Reply reply;
};
Exchange exchange(std::uint16_t port, Client& client, std::span<const std::uint8_t> hello, bool retry,
                  std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace kova_test::quic_initial
