/*
 * Builds, frames and checks the control messages exchanged with a relay. Outgoing messages are
 * encoded with a varint length in front, or plain with an optional single byte in front. Incoming
 * stream bytes go into RelayFrameReader through append, and next_frame cuts whole frames out of
 * them for decode_relay_control. The answer to a bind then passes check_relay_bound, which alone
 * turns it into a RelayBinding. A framing error is final for its reader.
 */
#include "kova_net/relay/relay_control.hpp"
#include "kova_wire/wire.hpp"

#include <cstring>

#include "kova_net/random.hpp"
#include "kova_wire/message.hpp"

namespace kova_net {

namespace pb = kova::signal::v1;

namespace {

std::string control_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes seven bits per byte, lowest first, with the high bit set on each byte but the last: 300
// becomes AC 02. The caller provides the room, up to ten bytes for a 64-bit value.
std::size_t put_varint(std::uint8_t* p, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}

}  // namespace

std::string RelayFrameError::message() const {
  switch (kind) {
    case Kind::FailedEarlier: return "decoder failed earlier; the stream must be reset";
    case Kind::MalformedVarint: return "malformed varint";
    case Kind::TooLarge:
      return "frame of " + std::to_string(length) + " bytes exceeds the " + std::to_string(limit) + "-byte limit";
  }
  return "malformed varint";
}

RelayControl relay_control_bind(std::span<const std::uint8_t> ticket, std::uint32_t nonce) {
  pb::RelayBind bind;
  bind.set_ticket(control_text(ticket));
  bind.set_nonce(nonce);
  RelayControl m;
  m.set_bind(std::move(bind));
  return m;
}

// Allocation and side are written twice, in the refresh and in the message around it; channel and
// counter go into the refresh alone.
RelayControl relay_control_refresh(std::span<const std::uint8_t> allocation, std::uint32_t side,
                                   std::uint16_t channel, std::uint64_t counter) {
  pb::RelayRefresh r;
  r.set_channel(channel);
  r.set_counter(counter);
  r.set_allocation(control_text(allocation));
  r.set_side(side);
  RelayControl m;
  m.set_refresh(std::move(r));
  m.set_allocation(control_text(allocation));
  m.set_side(side);
  return m;
}

RelayControl relay_control_close(std::span<const std::uint8_t> allocation, std::uint32_t side,
                                 std::uint16_t channel) {
  pb::RelayClose c;
  c.set_channel(channel);
  c.set_allocation(control_text(allocation));
  c.set_side(side);
  // A fixed value, so a close takes no number from the counter that refreshes draw on.
  c.set_counter(kRelayCloseCounter);
  RelayControl m;
  m.set_close(std::move(c));
  m.set_allocation(control_text(allocation));
  m.set_side(side);
  return m;
}

std::uint32_t relay_bind_nonce() {
  std::array<std::uint8_t, 4> b{};
  // A failing random source does not stop a bind: the nonce then comes from the clock seed.
  fill_nonsecret(b, os_random(), wall_clock_seed());
  std::uint32_t v = 0;
  std::memcpy(&v, b.data(), 4);
  return v;
}

RelayControl make_relay_bind(std::span<const std::uint8_t> ticket) {
  return relay_control_bind(ticket, relay_bind_nonce());
}

std::expected<std::vector<std::uint8_t>, RelayFrameError> encode_relay_control(const RelayControl& message) {
  const std::size_t len = message.encoded_size(kova_wire::Profile::Strict);
  // Checked before any buffer is made. The size holds only for the profile it was asked for, so
  // encode_to below must use the same one.
  if (len > kMaxRelayControlFrame) {
    return std::unexpected(RelayFrameError{RelayFrameError::Kind::TooLarge, len, kMaxRelayControlFrame});
  }
  // Room for the longest prefix; the resize at the end cuts what was not used. A body of 100 bytes
  // takes a one-byte prefix and ends as 101 bytes.
  std::vector<std::uint8_t> out(kMaxRelayPrefixBytes + len);
  const std::size_t prefix = put_varint(out.data(), len);
  std::string body;
  body.reserve(len);
  message.encode_to(body, kova_wire::Profile::Strict);
  std::memcpy(out.data() + prefix, body.data(), body.size());
  out.resize(prefix + body.size());
  return out;
}

// The result carries no length, so the receiver must learn from elsewhere where the message ends.
// kMaxRelayControlFrame is not checked here.
std::vector<std::uint8_t> encode_relay_control_plain(const RelayControl& message, std::optional<std::uint8_t> prefix) {
  std::string body;
  body.reserve(message.encoded_size(kova_wire::Profile::Strict));
  message.encode_to(body, kova_wire::Profile::Strict);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 1);
  if (prefix) out.push_back(*prefix);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<RelayControl> decode_relay_control(std::span<const std::uint8_t> bytes) {
  auto m = RelayControl::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Strict);
  if (!m) return std::nullopt;
  return std::move(*m);
}

void RelayFrameReader::append(std::span<const std::uint8_t> bytes) {
  // Taken-out frames are dropped only here, so views handed out stay valid
  // until the next append.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Gives a frame, an empty optional when more bytes are needed, or an error. The frame is a view
// into buffer_, so it must be used or copied before the next append.
std::expected<std::optional<std::span<const std::uint8_t>>, RelayFrameError> RelayFrameReader::next_frame() {
  if (failed_) return std::unexpected(RelayFrameError{RelayFrameError::Kind::FailedEarlier});
  const std::uint8_t* data = buffer_.data() + start_;
  const std::size_t have = buffer_.size() - start_;
  const auto lp = kova_wire::read_length_prefix(data, have, kMaxRelayPrefixBytes);
  if (lp.status == kova_wire::LengthPrefix::Status::Incomplete) return std::nullopt;
  if (lp.status == kova_wire::LengthPrefix::Status::Malformed) {
    failed_ = true;
    return std::unexpected(RelayFrameError{RelayFrameError::Kind::MalformedVarint});
  }
  const std::uint64_t length = lp.length;
  const std::size_t prefix = lp.bytes;
  // Tested as soon as the prefix is known, so an oversized frame fails without waiting for its
  // body.
  if (length > max_frame_) {
    failed_ = true;
    return std::unexpected(RelayFrameError{RelayFrameError::Kind::TooLarge, length, max_frame_});
  }
  // Nothing is consumed yet, so the next call reads the same prefix again: a length of 5 with 3
  // body bytes present waits for 2 more.
  if (have - prefix < length) return std::nullopt;
  std::span<const std::uint8_t> frame(data + prefix, static_cast<std::size_t>(length));
  start_ += prefix + static_cast<std::size_t>(length);
  return frame;
}

EndpointError relay_error(std::string text) { return EndpointError{EndpointError::Relay{std::move(text)}}; }

std::expected<RelayBinding, EndpointError> check_relay_bound(const RelayControl& answer) {
  using Case = RelayControl::MsgCase;
  switch (answer.msg_case()) {
    case Case::kError: {
      const auto& e = answer.error();
      return std::unexpected(relay_error("relay error " + std::to_string(e.code()) + ": " + e.detail()));
    }
    case Case::kBound: break;
    default: return std::unexpected(relay_error("unexpected relay control message"));
  }
  const pb::RelayBound& b = answer.bound();
  // The field is wider than the 16 bits a channel has in RelayBinding; without this test the cast
  // below would cut it silently.
  if (b.channel() > 0xFFFF) return std::unexpected(relay_error("channel out of range"));
  // An allocation is exactly 16 bytes and a side is 0 or 1; both later go into the key context and
  // into each refresh.
  if (answer.allocation().size() != 16 || answer.side() > 1) {
    return std::unexpected(relay_error("bound without allocation/side"));
  }
  RelayBinding out;
  out.allocation.assign(answer.allocation().begin(), answer.allocation().end());
  out.side = answer.side();
  out.channel = static_cast<std::uint16_t>(b.channel());
  // Zero means that no rate was given, and max_kbps keeps its default.
  if (b.max_kbps() != 0) out.max_kbps = b.max_kbps();
  // The observed address is optional: one that does not parse, has port 0 or is unspecified is
  // left out, and the bind still succeeds.
  if (auto a = SocketAddr::parse(b.observed_addr()); a && a->port != 0 && !a->ip.is_unspecified()) {
    out.observed_addr = *a;
  }
  return out;
}

}  // namespace kova_net
