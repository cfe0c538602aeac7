/*
 * Turns local protocol frames into bytes and back. An encoded frame is a four-byte body length
 * followed by the body; body_length reads that header, while decode takes the body alone.
 */
#include "kova_host_kit/local_framing.hpp"

#include "kova/local/v1/local.kova.hpp"

namespace kova_host_kit {

std::expected<std::string, LocalAPIError> LocalFraming::encode(const kova::local::v1::LocalFrame& frame) {
  const std::size_t n = frame.encoded_size(kova_wire::Profile::Preserving);
  if (n > kMaxBody) return std::unexpected(LocalAPIError::protocol("frame too large"));
  std::string out;
  out.reserve(kHeaderSize + n);
  // Most significant byte first, as body_length expects: a body of 300 bytes gets the header 0, 0,
  // 1, 44.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  frame.encode_to(out, kova_wire::Profile::Preserving);
  return out;
}

std::expected<kova::local::v1::LocalFrame, LocalAPIError> LocalFraming::decode(std::string_view body) {
  auto frame = kova::local::v1::LocalFrame::decode(body, kova_wire::Profile::Preserving);
  if (!frame) return std::unexpected(LocalAPIError::protocol("malformed frame"));
  return std::move(*frame);
}

// The caller must supply at least four readable bytes. Each is widened before its shift, so a top
// byte of 128 or more cannot overflow a signed int.
std::uint32_t LocalFraming::body_length(const unsigned char* h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
}

}  // namespace kova_host_kit
