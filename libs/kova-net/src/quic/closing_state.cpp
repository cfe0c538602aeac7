#include "quic/closing_state.hpp"

#include <algorithm>

namespace kova_net::quic {
namespace {

// A QUIC variable-length integer at `p`; none when it runs past the end.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> d, std::size_t& p) {
  if (p >= d.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (d[p] >> 6);
  if (p + len > d.size()) return std::nullopt;
  std::uint64_t v = d[p] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[p + i];
  p += len;
  return v;
}

// Version 2 (RFC 9369); the stack we build on knows only its draft.
constexpr std::uint32_t kVersion2 = 0x6b3343cf;

// What a long header's type bits mean in `version`, in version 1's numbering
// (0 Initial, 1 0-RTT, 2 Handshake, 3 Retry); none for a version whose types
// we do not know. Version 2 and its draft rotate them by one (RFC 9369, 3.2).
std::optional<int> long_type(std::uint32_t version, std::uint8_t first) {
  const int bits = (first >> 4) & 0x3;
  if (version == NGTCP2_PROTO_VER_V1 || (version >= NGTCP2_PROTO_VER_DRAFT_MIN && version <= NGTCP2_PROTO_VER_DRAFT_MAX)) {
    return bits;
  }
  if (version == NGTCP2_PROTO_VER_V2_DRAFT || version == kVersion2) return (bits + 3) & 0x3;
  return std::nullopt;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_coalesced(std::span<const std::uint8_t> d) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t off = 0;
  while (off < d.size()) {
    auto rest = [&] { out.push_back(d.subspan(off)); };
    if ((d[off] & 0x80) == 0 || d.size() - off < 5) {
      rest();
      break;
    }
    const std::uint32_t version = std::uint32_t{d[off + 1]} << 24 | std::uint32_t{d[off + 2]} << 16 |
                                  std::uint32_t{d[off + 3]} << 8 | d[off + 4];
    const std::optional<int> type = long_type(version, d[off]);
    std::size_t p = off + 5;  // first byte and version
    if (!type || *type == 3 || p >= d.size()) {
      rest();
      break;
    }
    p += 1 + d[p];  // destination connection ID
    if (p >= d.size()) {
      rest();
      break;
    }
    p += 1 + d[p];  // source connection ID
    std::optional<std::uint64_t> length;
    if (*type == 0) {
      auto token = read_varint(d, p);
      if (token && *token <= d.size() - std::min(p, d.size())) {
        p += static_cast<std::size_t>(*token);
        length = read_varint(d, p);
      }
    } else {
      length = read_varint(d, p);
    }
    if (!length || *length > d.size() - std::min(p, d.size())) {
      rest();
      break;
    }
    const std::size_t end = p + static_cast<std::size_t>(*length);
    out.push_back(d.subspan(off, end - off));
    off = end;
  }
  return out;
}

namespace detail {

bool ClosingState::end(ConnectionEnd e) {
  if (ended_) return false;
  ended_ = std::move(e);
  return true;
}

ngtcp2_connection_close_error& ClosingState::owe_close() {
  ngtcp2_connection_close_error_default(&error_);
  close_owed_ = true;
  return error_;
}

std::span<const std::uint8_t> ClosingState::keep_reason(std::span<const std::uint8_t> reason) {
  reason_.assign(reason.begin(), reason.end());
  return reason_;
}

const ngtcp2_connection_close_error* ClosingState::take_owed() {
  if (!close_owed_) return nullptr;
  close_owed_ = false;
  return &error_;
}

void ClosingState::written(std::span<const std::uint8_t> datagram, std::uint64_t t, std::uint64_t pto) {
  datagrams_.clear();
  for (auto part : split_coalesced(datagram)) datagrams_.emplace_back(part.begin(), part.end());
  next_ = 0;
  closing_until_ = t + 3 * pto;
}

void ClosingState::peer_packet() {
  if (!datagrams_.empty()) resend_ = true;
}

std::optional<std::span<const std::uint8_t>> ClosingState::next(std::size_t room) {
  if (resend_ && next_ >= datagrams_.size()) {
    resend_ = false;
    next_ = 0;
  }
  if (next_ >= datagrams_.size() || room < datagrams_[next_].size()) return std::nullopt;
  return datagrams_[next_++];
}

}  // namespace detail
}  // namespace kova_net::quic
