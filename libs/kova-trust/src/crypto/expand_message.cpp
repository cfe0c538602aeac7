// expand_message_xmd with SHA-512 (RFC 9380 section 5.3.1).
#include "kova_trust/crypto/expand_message.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace kova_trust {

namespace {

// Both sizes belong to SHA-512 and have to change together with the hash calls below.
constexpr std::size_t kBInBytes = 64;   // SHA-512 output
constexpr std::size_t kSInBytes = 128;  // SHA-512 block

void update(crypto_hash_sha512_state& state, std::span<const std::uint8_t> bytes) {
  crypto_hash_sha512_update(&state, bytes.data(), bytes.size());
}

void update_byte(crypto_hash_sha512_state& state, std::uint8_t byte) { crypto_hash_sha512_update(&state, &byte, 1); }

}  // namespace

std::string_view to_string(ExpandMessageError error) {
  switch (error) {
    case ExpandMessageError::OutputTooLong:
      return "expand_message_xmd: requested output too long";
    case ExpandMessageError::DstTooLong:
      return "expand_message_xmd: domain-separation tag too long";
  }
  return "expand_message_xmd: unknown error";
}

// Fills the whole of out. The blocks are written while dst is still being read for later rounds,
// so out must not overlap dst. Empty output is accepted and runs no round.
std::expected<void, ExpandMessageError> expand_message_xmd_sha512(std::span<const std::uint8_t> msg,
                                                                 std::span<const std::uint8_t> dst,
                                                                 std::span<std::uint8_t> out) {
  const std::size_t len = out.size();
  // Rounds up to whole hash blocks: 100 bytes need 2.
  const std::size_t ell = (len + kBInBytes - 1) / kBInBytes;
  // The block number is one byte, which caps the output at 255 * 64 = 16320 bytes. The second test
  // also catches a len so large that the rounding above wrapped to a small ell.
  if (ell > 255 || len > 65535) return std::unexpected(ExpandMessageError::OutputTooLong);
  // The tag's length is appended as one byte. Longer tags are refused here, not shortened by
  // hashing.
  if (dst.size() > 255) return std::unexpected(ExpandMessageError::DstTooLong);

  const auto dst_len = static_cast<std::uint8_t>(dst.size());
  const std::array<std::uint8_t, kSInBytes> z_pad{};
  // The requested length is hashed in, so a shorter request is not a prefix of a longer one.
  const std::array<std::uint8_t, 2> l_i_b_str{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};

  // b_0 = H(Z_pad || msg || I2OSP(len, 2) || I2OSP(0, 1) || DST_prime)
  std::array<std::uint8_t, kBInBytes> b0{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  update(state, z_pad);
  update(state, msg);
  update(state, l_i_b_str);
  update_byte(state, 0);
  update(state, dst);
  update_byte(state, dst_len);
  crypto_hash_sha512_final(&state, b0.data());

  // b_1 = H(b_0 || I2OSP(1, 1) || DST_prime); b_i = H((b_0 XOR b_(i-1)) || I2OSP(i, 1) || DST_prime)
  std::array<std::uint8_t, kBInBytes> bi{};
  std::array<std::uint8_t, kBInBytes> chained{};
  for (std::size_t i = 1; i <= ell; ++i) {
    // The first round uses b_0 unchanged, since there is no previous block to mix in.
    for (std::size_t j = 0; j < kBInBytes; ++j) chained[j] = b0[j] ^ (i == 1 ? 0 : bi[j]);
    crypto_hash_sha512_init(&state);
    update(state, chained);
    update_byte(state, static_cast<std::uint8_t>(i));
    update(state, dst);
    update_byte(state, dst_len);
    crypto_hash_sha512_final(&state, bi.data());
    const std::size_t offset = (i - 1) * kBInBytes;
    // The last block may be cut: for 100 bytes the rounds copy 64 and then 36.
    const std::size_t take = std::min(kBInBytes, len - offset);
    std::copy_n(bi.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // The message may be a password: leave none of its hashes behind.
  sodium_memzero(b0.data(), b0.size());
  sodium_memzero(bi.data(), bi.size());
  sodium_memzero(chained.data(), chained.size());
  sodium_memzero(&state, sizeof state);
  return {};
}

std::expected<std::vector<std::uint8_t>, ExpandMessageError> expand_message_xmd_sha512(
    std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst, std::size_t len) {
  // Refuses oversized requests before allocating. Lengths from 16321 to 65535 pass here and are
  // refused by the call below.
  if (len > 65535) return std::unexpected(ExpandMessageError::OutputTooLong);
  std::vector<std::uint8_t> out(len);
  if (auto ok = expand_message_xmd_sha512(msg, dst, std::span<std::uint8_t>(out)); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace kova_trust
