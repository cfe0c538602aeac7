#include "kova_net/relay/relay_packet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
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

// The HMAC-SHA256 keys as their two padded blocks (key ^ ipad, key ^ opad).
// A tag hashes them around the message on the thread's own digest context,
// so concurrent senders share the leg without a lock; the digest is the
// library's, which uses the processor's SHA instructions where it has them.
struct UdpRelayLeg::Keys {
  std::array<std::uint8_t, 64> send_ipad, send_opad, recv_ipad, recv_opad;
};

namespace {

void pad_key(const std::array<std::uint8_t, 32>& key, std::array<std::uint8_t, 64>& ipad,
             std::array<std::uint8_t, 64>& opad) {
  ipad.fill(0x36);
  opad.fill(0x5c);
  for (std::size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
}

const EVP_MD* relay_sha256() {
  // Fetched once: an implicit fetch on every digest costs more than the
  // digest of a packet.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct RelayDigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~RelayDigestCtx() { EVP_MD_CTX_free(ctx); }
};
thread_local RelayDigestCtx relay_digest_ctx;

// HMAC-SHA256 of `data`; false when the library fails.
bool relay_tag(const std::array<std::uint8_t, 64>& ipad, const std::array<std::uint8_t, 64>& opad,
               std::span<const std::uint8_t> data, std::uint8_t (&mac)[32]) {
  EVP_MD_CTX* c = relay_digest_ctx.ctx;
  const EVP_MD* md = relay_sha256();
  std::uint8_t inner[32];
  unsigned n = 0;
  const bool ok = c != nullptr && md != nullptr && EVP_DigestInit_ex2(c, md, nullptr) == 1 &&
                  EVP_DigestUpdate(c, ipad.data(), ipad.size()) == 1 &&
                  EVP_DigestUpdate(c, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(c, inner, &n) == 1 &&
                  EVP_DigestInit_ex2(c, md, nullptr) == 1 && EVP_DigestUpdate(c, opad.data(), opad.size()) == 1 &&
                  EVP_DigestUpdate(c, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(c, mac, &n) == 1;
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

}  // namespace

UdpRelayLeg::UdpRelayLeg(const std::array<std::uint8_t, 32>& send_key, const std::array<std::uint8_t, 32>& recv_key,
                         const SocketAddr& relay_addr, std::uint16_t channel)
    : keys_(std::make_unique<Keys>()), relay_addr_(relay_addr), channel_(channel) {
  pad_key(send_key, keys_->send_ipad, keys_->send_opad);
  pad_key(recv_key, keys_->recv_ipad, keys_->recv_opad);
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
  // A tag the library failed to make stays zero, which no receiver accepts.
  std::uint8_t mac[32];
  if (!relay_tag(keys_->send_ipad, keys_->send_opad, std::span<const std::uint8_t>(p, body), mac))
    std::memset(mac, 0, sizeof mac);
  std::memcpy(p + body, mac, kRelayTagLen);
  return body + kRelayTagLen;
}

std::expected<std::span<const std::uint8_t>, OpenError> UdpRelayLeg::open(std::span<const std::uint8_t> q) {
  std::size_t n = q.size();
  if (n < kRelayOverhead || q[0] != kRelayDataType) return std::unexpected(OpenError::Malformed);
  std::uint8_t mac[32];
  if (!relay_tag(keys_->recv_ipad, keys_->recv_opad, q.first(n - kRelayTagLen), mac))
    return std::unexpected(OpenError::Forged);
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
