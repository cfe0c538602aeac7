/*
 * Encodes and parses PCP and NAT-PMP messages and judges from epoch values whether a gateway has
 * lost its state. The encoders append fields in wire order, with numbers in big-endian form. The
 * parsers check length and header before reading at fixed offsets, and return nullopt for anything
 * malformed. A well-formed error answer is returned with its result code, which the caller has to
 * test before using the other fields.
 */
#include "kova_net/portmap/port_map_codec.hpp"

#include <algorithm>
#include <chrono>

namespace kova_net::portmap {

namespace {

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Does no bounds check; callers make sure that at + 1 lies inside the span.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  // The upper bytes are widened first, because a plain byte promotes to int and a shift by 24
  // could reach its sign bit.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Addresses travel as 16 bytes, IPv4 in its mapped form.
void put_ip(std::vector<std::uint8_t>& out, const IpAddr& ip) {
  const IpAddr m = ip.mapped();
  out.insert(out.end(), m.bytes.begin(), m.bytes.end());
}

}  // namespace

std::vector<std::uint8_t> encode_pcp_map(const PcpMapRequest& r) {
  std::vector<std::uint8_t> out;
  out.reserve(kPcpMapSize);
  out.push_back(kPcpVersion);
  out.push_back(kPcpOpMap);  // R bit clear: a request
  put_be16(out, 0);
  put_be32(out, r.lifetime_s);
  put_ip(out, r.client);
  out.insert(out.end(), r.nonce.begin(), r.nonce.end());
  out.push_back(kProtocolUdp);
  // Three reserved bytes bring the ports to offset 40, where the response parser also reads them.
  out.insert(out.end(), 3, 0);
  put_be16(out, r.internal_port);
  put_be16(out, r.suggested_port);
  // No preference for an IPv4 mapping is ::ffff:0.0.0.0.
  put_ip(out, r.suggested_ip.value_or(IpAddr::v4(0, 0, 0, 0)));
  return out;
}

std::optional<PcpMapResponse> parse_pcp_map_response(std::span<const std::uint8_t> b) {
  if (b.size() >= 4 && b[0] == 0) {
    // A NAT-PMP gateway answers version 2 with its own header and result 1.
    if (b[1] < 128 || get16(b, 2) != 1) return std::nullopt;
    // Only the result is filled in, so the caller must look at it before the nonce or epoch.
    PcpMapResponse r;
    r.result = static_cast<std::uint8_t>(PcpResult::UnsuppVersion);
    return r;
  }
  // Options may follow the fixed part, which is why longer messages are accepted in steps of four
  // bytes; their content is not read.
  if (b.size() < kPcpMapSize || b.size() > kPcpMaxSize || b.size() % 4 != 0) return std::nullopt;
  if (b[0] != kPcpVersion || b[1] != (0x80 | kPcpOpMap)) return std::nullopt;
  PcpMapResponse r;
  r.result = b[3];
  r.lifetime_s = get32(b, 4);
  r.epoch = get32(b, 8);
  std::copy_n(b.begin() + 24, r.nonce.size(), r.nonce.begin());
  r.protocol = b[36];
  r.internal_port = get16(b, 40);
  r.external_port = get16(b, 42);
  std::array<std::uint8_t, 16> ip{};
  std::copy_n(b.begin() + 44, 16, ip.begin());
  r.external_ip = IpAddr::v6_from(ip).unmapped();
  return r;
}

std::vector<std::uint8_t> encode_natpmp_address_request() { return {0, kNatPmpOpAddress}; }

std::vector<std::uint8_t> encode_natpmp_map_udp(std::uint16_t internal_port, std::uint16_t suggested_port,
                                                std::uint32_t lifetime_s) {
  std::vector<std::uint8_t> out{0, kNatPmpOpMapUdp, 0, 0};
  put_be16(out, internal_port);
  put_be16(out, suggested_port);
  put_be32(out, lifetime_s);
  return out;
}

std::optional<NatPmpResponse> parse_natpmp_response(std::span<const std::uint8_t> b) {
  if (b.size() < 8 || b[0] != 0 || b[1] < 128) return std::nullopt;
  NatPmpResponse r;
  // Answers carry the request's opcode plus 128, so 129 becomes 1.
  r.op = static_cast<std::uint8_t>(b[1] - 128);
  r.result = get16(b, 2);
  r.epoch = get32(b, 4);
  if (r.op == kNatPmpOpAddress) {
    // A short answer is allowed only with an error result; a success without its address is
    // rejected.
    if (b.size() >= 12) r.external_ip = IpAddr::v4(b[8], b[9], b[10], b[11]);
    else if (r.result == 0) return std::nullopt;
  } else if (r.op == 1 || r.op == 2) {
    if (b.size() >= 16) {
      r.internal_port = get16(b, 8);
      r.external_port = get16(b, 10);
      r.lifetime_s = get32(b, 12);
    } else if (r.result == 0) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return r;
}

// Compares how far the gateway's clock and the local one moved since the last mark. Without an
// earlier mark there is nothing to compare, so nothing counts as lost.
bool epoch_lost(const std::optional<EpochMark>& prev, std::uint32_t epoch, Instant now) {
  if (!prev) return false;
  // A step back of one second is tolerated. The sum is done in 64 bits, so the largest epoch does
  // not wrap to 0.
  if (static_cast<std::uint64_t>(epoch) + 1 < prev->epoch) return true;
  const std::int64_t client = std::chrono::duration_cast<std::chrono::seconds>(now - prev->at).count();
  const std::int64_t server = static_cast<std::int64_t>(epoch) - prev->epoch;
  // Each side may lag by a sixteenth plus two seconds. With 100 seconds here and 200 there, 102 is
  // below 188, so state was lost; with 100 and 105, 102 is not below 99.
  if (client + 2 < server - server / 16) return true;
  if (server + 2 < client - client / 16) return true;
  return false;
}

}  // namespace kova_net::portmap
