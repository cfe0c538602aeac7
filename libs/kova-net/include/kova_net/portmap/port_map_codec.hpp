// The wire formats of the two gateway port-mapping protocols on UDP 5351:
// PCP MAP (version 2) and NAT-PMP (version 0), and the epoch check both use
// to notice a gateway that restarted and lost its mappings.
//
// Parsers take any bytes from the network and never read past them; they
// return none for anything that is not a well-formed answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kova_net/path/packet_sink.hpp"
#include "kova_net/socket_addr.hpp"

namespace kova_net::portmap {

inline constexpr std::uint16_t kGatewayPort = 5351;
inline constexpr std::uint8_t kProtocolUdp = 17;

// ---- PCP --------------------------------------------------------------------

inline constexpr std::uint8_t kPcpVersion = 2;
inline constexpr std::uint8_t kPcpOpMap = 1;
inline constexpr std::size_t kPcpMapSize = 60;  // common header 24 + MAP 36
inline constexpr std::size_t kPcpMaxSize = 1100;

enum class PcpResult : std::uint8_t {
  Success = 0,
  UnsuppVersion = 1,
  NotAuthorized = 2,
  MalformedRequest = 3,
  UnsuppOpcode = 4,
  UnsuppOption = 5,
  MalformedOption = 6,
  NetworkFailure = 7,
  NoResources = 8,
  UnsuppProtocol = 9,
  UserExQuota = 10,
  CannotProvideExternal = 11,
  AddressMismatch = 12,
  ExcessiveRemotePeers = 13,
};

using PcpNonce = std::array<std::uint8_t, 12>;

struct PcpMapRequest {
  PcpNonce nonce{};
  IpAddr client;  // the request's source address
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_port = 0;  // 0: no preference
  std::optional<IpAddr> suggested_ip;
  std::uint32_t lifetime_s = 0;  // 0 deletes the mapping
};

std::vector<std::uint8_t> encode_pcp_map(const PcpMapRequest& r);

struct PcpMapResponse {
  std::uint8_t result = 0;  // PcpResult
  std::uint32_t lifetime_s = 0;
  std::uint32_t epoch = 0;
  PcpNonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  IpAddr external_ip;  // IPv4-mapped addresses in their IPv4 form
};

// A MAP response. An answer of version 0 (a NAT-PMP-only gateway refusing
// version 2) parses too, as result UnsuppVersion with nothing else set.
std::optional<PcpMapResponse> parse_pcp_map_response(std::span<const std::uint8_t> bytes);

// ---- NAT-PMP ------------------------------------------------------------------

inline constexpr std::uint8_t kNatPmpOpAddress = 0;
inline constexpr std::uint8_t kNatPmpOpMapUdp = 1;

std::vector<std::uint8_t> encode_natpmp_address_request();
std::vector<std::uint8_t> encode_natpmp_map_udp(std::uint16_t internal_port, std::uint16_t suggested_port,
                                                std::uint32_t lifetime_s);

struct NatPmpResponse {
  std::uint8_t op = 0;  // the request's opcode (the answer's minus 128)
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  IpAddr external_ip;  // address answers
  std::uint16_t internal_port = 0;  // mapping answers
  std::uint16_t external_port = 0;
  std::uint32_t lifetime_s = 0;
};

// An address (12 bytes) or UDP/TCP mapping (16 bytes) answer. Error answers
// may be cut after the epoch; they parse with the remaining fields zero.
std::optional<NatPmpResponse> parse_natpmp_response(std::span<const std::uint8_t> bytes);

// ---- epoch ------------------------------------------------------------------

// The gateway's epoch seen with a previous answer, and when.
struct EpochMark {
  std::uint32_t epoch = 0;
  Instant at{};
};

// True when an answer with `epoch` at `now` shows that the gateway restarted
// since `prev`: its epoch went back, or it moved too differently from our
// clock (the rule of both protocols: 2 s slack plus 1/16 drift).
bool epoch_lost(const std::optional<EpochMark>& prev, std::uint32_t epoch, Instant now);

}  // namespace kova_net::portmap
