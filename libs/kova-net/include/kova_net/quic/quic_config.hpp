// QUIC transport settings and the QUIC server and client configurations of
// viewer connections.
//
// The transport settings are one record used by every viewer connection in
// both directions; the configurations pair them with the device identity's
// TLS configurations. Everything here is immutable once built and shared by
// reference count between the endpoint and its connections.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "kova_net/net_error.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net::tls {
class TlsServerConfig;
class TlsClientConfig;
}  // namespace kova_net::tls

namespace kova_net {

enum class CongestionControl : std::uint8_t { Bbr, Cubic };

struct TransportConfig {
  std::chrono::milliseconds idle_timeout{15'000};
  // A PING goes out when nothing else was sent for this long.
  std::chrono::milliseconds keep_alive{5'000};
  std::chrono::milliseconds initial_rtt{100};
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  bool mtu_discovery = false;
  // The acknowledgement-frequency request to the peer. The QUIC stack has
  // no such frame, so the request never goes out; instead this side
  // acknowledges as it would ask the peer to (the threshold and the delay,
  // which the peer also learns from our max_ack_delay transport parameter).
  // The reordering threshold stays the stack's own: it acknowledges every
  // packet that arrives out of order at once.
  bool ack_frequency = true;
  std::uint32_t ack_eliciting_threshold = 1;
  std::uint32_t ack_reordering_threshold = 2;
  std::chrono::milliseconds max_ack_delay{5};
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t max_streams_uni = 256;
  std::uint64_t stream_receive_window = 2'097'152;
  std::uint64_t receive_window = 16'777'216;
  // Stream bytes the connection holds, across all its streams, until the
  // peer acknowledges them; a write beyond it waits.
  std::uint64_t send_window = 16'777'216;
  std::size_t datagram_receive_buffer = 1'048'576;
  std::size_t datagram_send_buffer = 16'384;
  std::size_t crypto_buffer = 16'384;
  CongestionControl congestion = CongestionControl::Bbr;
  // Recorded only: the QUIC stack starts every controller at ten packets
  // (12,000 bytes at the 1200-byte payload) and takes no other value.
  std::uint64_t initial_window = 240'000;
  std::uint32_t packet_reorder_threshold = 3;
  // The time reordering threshold as a fraction of the RTT.
  std::uint32_t time_threshold_num = 9;
  std::uint32_t time_threshold_den = 8;
  std::uint32_t persistent_congestion_threshold = 3;
  bool fair_stream_sharing = true;
  bool pad_to_mtu = false;
  bool spin_bit = true;
  bool send_segmentation_offload = false;
};

// The settings of the table with `initial_mtu`, an initial RTT of 10 ms when
// `low_rtt` (else 100 ms), and the congestion controller that KOVA_QUIC_CC
// names, read at every call: exactly "cubic" selects Cubic with an initial
// window of 12,000 bytes, anything else (or nothing) BBR with 240,000.
TransportConfig build_quic_transport_config(std::uint16_t initial_mtu, bool low_rtt);

namespace quic {

// Length of the connection IDs this host issues.
inline constexpr std::size_t kConnectionIdLength = 18;

struct ServerConfig {
  std::shared_ptr<const kova_net::tls::TlsServerConfig> tls;
  TransportConfig transport;
  // HMAC-SHA256 key of retry and address-validation tokens, fresh per build.
  std::array<std::uint8_t, 64> token_key{};
  std::chrono::seconds retry_token_lifetime{15};
  std::chrono::seconds token_lifetime{1'209'600};
  bool migration = true;
  std::size_t max_incoming = 65'536;
  std::size_t max_incoming_buffer = 10'485'760;
  std::size_t max_incoming_buffer_total = 104'857'600;
};

struct ClientConfig {
  std::shared_ptr<const kova_net::tls::TlsClientConfig> tls;
  TransportConfig transport;
  // The version a connection starts with: 1, or a draft the stack supports.
  std::uint32_t version = 1;
  std::size_t token_store_names = 256;
  std::size_t token_store_per_name = 2;
};

// Fail with `Tls` "no initial cipher suite found" when the TLS configuration
// lacks TLS_AES_128_GCM_SHA256, which protects Initial packets.
[[nodiscard]] std::expected<std::shared_ptr<const ServerConfig>, EndpointError> new_endpoint_config(
    std::shared_ptr<const kova_net::tls::TlsServerConfig> tls, TransportConfig transport);
[[nodiscard]] std::expected<std::shared_ptr<const ClientConfig>, EndpointError> new_client_config(
    std::shared_ptr<const kova_net::tls::TlsClientConfig> tls, TransportConfig transport);

}  // namespace quic
}  // namespace kova_net
