/*
 * Builds the byte strings and SHA-256 digests that identify P-256 keys, grants and accounts, and
 * unpacks the point from a key's SPKI encoding. Identifiers shorter than a digest are its leading
 * bytes. The layouts are part of the result: changing a label, a separator, a length prefix or the
 * field order yields different values for the same input.
 */
#include "kova_trust/crypto/digests.hpp"

#include <algorithm>
#include <cstring>

namespace kova_trust::crypto {
namespace {

constexpr std::uint8_t kZero[1] = {0};

// Big-endian: 258 becomes 00 00 01 02.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length prefix keeps neighbouring fields apart, so moving a byte from one to the next changes
// the transcript. It has 32 bits, so a field must be shorter than 4 GiB.
void put_field(Bytes& out, ByteView field) {
  put_u32(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

Bytes labelled_message(ByteView label, ByteView first) {
  Bytes out;
  out.reserve(label.size() + first.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), first.begin(), first.end());
  return out;
}

Bytes labelled_message(ByteView label, ByteView first, ByteView second) {
  Bytes out;
  out.reserve(label.size() + first.size() + second.size());
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Accepts one exact form: the fixed size, the fixed prefix and an uncompressed point. This tests
// the shape only; the coordinates are copied as they stand.
std::optional<P256Point> spki_p256_point(ByteView spki) {
  if (spki.size() != kP256SpkiSize) return std::nullopt;
  if (!std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), spki.begin())) return std::nullopt;
  // 0x04 marks an uncompressed point, and it stays as the first byte of the result.
  if (spki[kP256SpkiPrefix.size()] != 0x04) return std::nullopt;
  P256Point point;
  std::memcpy(point.data(), spki.data() + kP256SpkiPrefix.size(), point.size());
  return point;
}

Sha256Digest key_digest(ByteView spki) { return sha256(spki); }

KeyFingerprint key_fingerprint(ByteView spki) {
  const Sha256Digest digest = key_digest(spki);
  KeyFingerprint out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

GrantId grant_id(ByteView key) {
  // The zero byte marks where the label ends and the key begins.
  const Sha256Digest digest = sha256({as_bytes(kGrantIdLabel), kZero, key});
  GrantId out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

// Hashes a transcript of five length-prefixed fields and returns the label, a zero byte and that
// digest. b and c enter as their own SHA-256 digests, so their length does not affect the
// transcript's size.
AuthDigest auth_digest(ByteView a, ByteView b, ByteView c, std::uint32_t d, std::uint32_t e) {
  Bytes transcript;
  // Exact size: with a 10-byte a it is 4 + 10 + 72 + 16 = 102 bytes.
  transcript.reserve(4 + a.size() + 2 * (4 + 32) + 2 * (4 + 4));
  put_field(transcript, a);
  put_field(transcript, sha256(b));
  put_field(transcript, sha256(c));
  // The length prefix of d, which is written as a four-byte field.
  put_u32(transcript, 4);
  put_u32(transcript, d);
  put_u32(transcript, 4);
  put_u32(transcript, e);
  const Sha256Digest digest = sha256(transcript);
  AuthDigest out{};
  std::memcpy(out.data(), kAuthLabel.data(), kAuthLabel.size());
  out[kAuthLabel.size()] = 0x00;
  std::memcpy(out.data() + kAuthLabel.size() + 1, digest.data(), digest.size());
  return out;
}

AccountContext account_context(ByteView spki) {
  const ByteView label = as_bytes(kAccountLabel);
  const Sha256Digest digest = sha256(spki);
  return AccountContext{Bytes(label.begin(), label.end()), Bytes(digest.begin(), digest.end())};
}

}  // namespace kova_trust::crypto
