#include "kova_net/relay_packet.hpp"

#include <nettle/hmac.h>
#include <sodium.h>

#include <cstring>

namespace kova_net {

bool ReplayWindow::accept(std::uint64_t x) {
  constexpr std::uint64_t kBits = 1024;
  if (initialised_ && x <= highest_) {
    std::uint64_t age = highest_ - x;
    if (age >= kBits) return false;
    std::uint64_t& word = map_[age / 64];
    std::uint64_t bit = std::uint64_t{1} << (age % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  std::uint64_t shift = initialised_ ? x - highest_ : kBits;
  if (shift >= kBits) {
    map_.fill(0);
  } else {
    // Bit i moves to bit i + shift: older counters sit at higher indices.
    std::size_t words = shift / 64;
    unsigned bits = shift % 64;
    for (std::size_t i = map_.size(); i-- > 0;) {
      std::uint64_t v = 0;
      if (i >= words) {
        v = map_[i - words] << bits;
        if (bits != 0 && i >= words + 1) v |= map_[i - words - 1] >> (64 - bits);
      }
      map_[i] = v;
    }
  }
  map_[0] |= 1;
  highest_ = x;
  initialised_ = true;
  return true;
}

// The HMAC-SHA256 states keyed once per leg: both padded key blocks are
// hashed in already. A tag starts from a copy on the caller's stack, so
// concurrent senders share the leg without a lock and no packet hashes the
// pads again; the library's digest uses the processor's SHA instructions
// where it has them.
struct UdpRelayLeg::Keys {
  hmac_sha256_ctx send, recv;
};

namespace {

void relay_tag(const hmac_sha256_ctx& keyed, std::span<const std::uint8_t> data, std::uint8_t (&mac)[32]) {
  hmac_sha256_ctx c = keyed;
  hmac_sha256_update(&c, data.size(), data.data());
  hmac_sha256_digest(&c, sizeof mac, mac);
  sodium_memzero(&c, sizeof c);
}

}  // namespace

UdpRelayLeg::UdpRelayLeg(const std::array<std::uint8_t, 32>& send_key, const std::array<std::uint8_t, 32>& recv_key,
                         const SocketAddr& relay_addr, std::uint16_t channel)
    : keys_(std::make_unique<Keys>()), relay_addr_(relay_addr), channel_(channel) {
  hmac_sha256_set_key(&keys_->send, send_key.size(), send_key.data());
  hmac_sha256_set_key(&keys_->recv, recv_key.size(), recv_key.data());
}

UdpRelayLeg::~UdpRelayLeg() { sodium_memzero(keys_.get(), sizeof *keys_); }

std::size_t UdpRelayLeg::seal(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  std::uint64_t counter = send_counter_.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t* p = out.data();
  p[0] = kRelayDataType;
  p[1] = static_cast<std::uint8_t>(channel_ >> 8);
  p[2] = static_cast<std::uint8_t>(channel_);
  for (int i = 0; i < 8; ++i) p[3 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  if (!payload.empty()) std::memmove(p + kRelayHeaderLen, payload.data(), payload.size());
  std::size_t body = kRelayHeaderLen + payload.size();
  std::uint8_t mac[32];
  relay_tag(keys_->send, std::span<const std::uint8_t>(p, body), mac);
  std::memcpy(p + body, mac, kRelayTagLen);
  return body + kRelayTagLen;
}

std::expected<std::span<const std::uint8_t>, OpenError> UdpRelayLeg::open(std::span<const std::uint8_t> q) {
  std::size_t n = q.size();
  if (n < kRelayOverhead || q[0] != kRelayDataType) return std::unexpected(OpenError::Malformed);
  std::uint8_t mac[32];
  relay_tag(keys_->recv, q.first(n - kRelayTagLen), mac);
  if (sodium_memcmp(mac, q.data() + n - kRelayTagLen, kRelayTagLen) != 0) return std::unexpected(OpenError::Forged);
  std::uint16_t channel = static_cast<std::uint16_t>((q[1] << 8) | q[2]);
  if (channel != channel_) return std::unexpected(OpenError::WrongChannel);
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | q[3 + static_cast<std::size_t>(i)];
  {
    std::lock_guard lock(window_mutex_);
    if (!window_.accept(counter)) return std::unexpected(OpenError::Replayed);
  }
  return q.subspan(kRelayHeaderLen, n - kRelayOverhead);
}

}  // namespace kova_net
