/*
 * Checks the statement in which a device's previous key vouches for its new keys, and reads and
 * writes that statement in protobuf wire format. verify_key_rotation first checks the previous
 * key's signature over the bytes as received, then has KeyRotationBody::decode parse them, and
 * last compares the fields with the certificate they came in. Decoding runs on Reader, which
 * consumes its view from the front and reports malformed input as an empty result; encoding
 * appends through the put_ helpers.
 */
#include "kova_trust/credentials/key_rotation.hpp"

#include <algorithm>
#include <array>

#include "kova_rt/utf8.hpp"
#include "kova_trust/crypto/digests.hpp"

namespace kova_trust {
namespace {

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

constexpr int kMaxGroupDepth = 100;

// A bounds-checked reader of protobuf wire format.
class Reader {
 public:
  explicit Reader(crypto::ByteView bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }

  // Collects seven bits per byte, lowest first, up to a byte without the high bit: AC 02 gives
  // 0x2C + (2 << 7) = 300. Input that ends before such a byte gives nullopt.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (rest_.empty()) return std::nullopt;
      const std::uint8_t b = rest_.front();
      rest_ = rest_.subspan(1);
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (i == 9 && b > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<crypto::ByteView> take(std::uint64_t n) {
    // Compared in 64 bits before the casts below, so an oversized length is refused and never
    // truncated to a smaller one.
    if (n > rest_.size()) return std::nullopt;
    auto out = rest_.first(static_cast<std::size_t>(n));
    rest_ = rest_.subspan(static_cast<std::size_t>(n));
    return out;
  }

  std::optional<crypto::ByteView> length_delimited() {
    auto len = varint();
    if (!len) return std::nullopt;
    return take(*len);
  }

  // Skips the value of an unknown field with wire type `wire` and number
  // `number`. False when it is malformed.
  bool skip(std::uint32_t wire, std::uint64_t number, int depth) {
    switch (wire) {
      case kVarint:
        return varint().has_value();
      case kFixed64:
        return take(8).has_value();
      case kLen:
        return length_delimited().has_value();
      case kFixed32:
        return take(4).has_value();
      case kStartGroup: {
        // Groups recurse, so the limit bounds the stack that nested input can use: 100 nested
        // groups are read, and the 101st is refused.
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          auto tag = varint();
          if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > 0x1FFFFFFF) return false;
          const auto inner_wire = static_cast<std::uint32_t>(*tag & 7);
          // The end tag must carry the number of the group it closes; otherwise the nesting is
          // malformed.
          if (inner_wire == kEndGroup) return (*tag >> 3) == number;
          if (!skip(inner_wire, *tag >> 3, depth + 1)) return false;
        }
      }
      default:
        return false;  // a stray end-group or wire types 6 and 7
    }
  }

 private:
  crypto::ByteView rest_;
};

void put_varint(crypto::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 300 is written as AC, then 02.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bytes(crypto::Bytes& out, std::uint32_t number, crypto::ByteView value) {
  // Empty values are left out, as proto3 does for defaults. decode leaves an absent field empty,
  // so the round trip still agrees; put_u64 does the same for 0.
  if (value.empty()) return;
  // The key holds the field number above three bits of wire type: field 1 with kLen gives 0x0A.
  put_varint(out, (number << 3) | kLen);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void put_u64(crypto::Bytes& out, std::uint32_t number, std::uint64_t value) {
  if (value == 0) return;
  put_varint(out, (number << 3) | kVarint);
  put_varint(out, value);
}

bool equal(crypto::ByteView a, crypto::ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

// Absent fields keep their defaults, and a field that occurs twice keeps the last value. Unknown
// fields are checked for form, then dropped.
std::optional<KeyRotationBody> KeyRotationBody::decode(crypto::ByteView bytes) {
  KeyRotationBody body;
  Reader in(bytes);
  while (!in.done()) {
    auto tag = in.varint();
    // A 32-bit tag also limits the field number to 29 bits: 0xFFFFFFFF >> 3 is 0x1FFFFFFF.
    if (!tag || *tag > 0xFFFFFFFFu) return std::nullopt;
    const std::uint64_t number = *tag >> 3;
    const auto wire = static_cast<std::uint32_t>(*tag & 7);
    if (number == 0) return std::nullopt;

    auto bytes_field = [&](crypto::Bytes& into) {
      // A known field with the wrong wire type fails the whole decode instead of being skipped as
      // unknown.
      if (wire != kLen) return false;
      auto value = in.length_delimited();
      if (!value) return false;
      into.assign(value->begin(), value->end());
      return true;
    };
    auto u64_field = [&](std::uint64_t& into) {
      if (wire != kVarint) return false;
      auto value = in.varint();
      if (!value) return false;
      into = *value;
      return true;
    };

    bool ok = false;
    switch (number) {
      case 1:
        ok = bytes_field(body.directory_key_id);
        break;
      case 2: {
        crypto::Bytes text;
        // Protobuf strings must be valid UTF-8, so the bytes are checked before they become the
        // device id.
        ok = bytes_field(text) &&
             kova_rt::valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        if (ok) body.device_id.assign(text.begin(), text.end());
        break;
      }
      case 3:
        ok = bytes_field(body.previous_device_key);
        break;
      case 4:
        ok = bytes_field(body.previous_noise_key);
        break;
      case 5:
        ok = bytes_field(body.new_device_key);
        break;
      case 6:
        ok = bytes_field(body.new_noise_key);
        break;
      case 7:
        ok = u64_field(body.generation);
        break;
      case 8:
        ok = u64_field(body.not_before_s);
        break;
      case 9:
        ok = u64_field(body.not_after_s);
        break;
      default:
        ok = number <= 0x1FFFFFFF && in.skip(wire, number, 0);
        break;
    }
    if (!ok) return std::nullopt;
  }
  return body;
}

// Fields are written in ascending number, so equal bodies give equal bytes.
crypto::Bytes KeyRotationBody::encode() const {
  crypto::Bytes out;
  put_bytes(out, 1, directory_key_id);
  put_bytes(out, 2, crypto::as_bytes(device_id));
  put_bytes(out, 3, previous_device_key);
  put_bytes(out, 4, previous_noise_key);
  put_bytes(out, 5, new_device_key);
  put_bytes(out, 6, new_noise_key);
  put_u64(out, 7, generation);
  put_u64(out, 8, not_before_s);
  put_u64(out, 9, not_after_s);
  return out;
}

// Has three outcomes: an empty optional when the certificate claims no rotation, the previous keys
// and generation when the claim holds, and an error otherwise.
std::expected<std::optional<KeyRotation>, TrustError> verify_key_rotation(const CertBodyView& body,
                                                                         crypto::ByteView issuer_key_id) {
  const TrustError bad_signature(TrustError::Kind::BadSignature);
  const TrustError unknown_key(TrustError::Kind::UnknownKey);

  if (body.previous_key.empty()) {
    // A rotation body or signature without a previous key is refused, not ignored, as there is no
    // key to check it with.
    if (!body.rotation_body.empty() || !body.rotation_sig.empty()) return std::unexpected(unknown_key);
    return std::optional<KeyRotation>{};
  }
  const auto previous_point = crypto::spki_p256_point(body.previous_key);
  if (!previous_point) return std::unexpected(unknown_key);

  static constexpr std::uint8_t kZero[1] = {0};
  const crypto::Bytes message =
      crypto::labelled_message(crypto::as_bytes(crypto::kRotationLabel), kZero, body.rotation_body);
  // Verifies the received bytes; encoding a decoded body again would lose unknown fields and could
  // change the message.
  if (!crypto::p256_verify(*previous_point, message, body.rotation_sig)) return std::unexpected(bad_signature);

  auto rotation = KeyRotationBody::decode(body.rotation_body);
  if (!rotation) return std::unexpected(bad_signature);

  // The signature only shows that the previous key signed some statement. These comparisons tie it
  // to this issuer, device, pair of new keys and generation, so a statement signed for another
  // certificate does not pass. Generation 0, which is also what an absent field decodes to, is
  // refused.
  const bool accepted = rotation->directory_key_id.size() == 8 && equal(rotation->directory_key_id, issuer_key_id) &&
                        rotation->device_id == body.device_id &&
                        rotation->previous_device_key.size() == crypto::kP256SpkiSize &&
                        equal(rotation->previous_device_key, body.previous_key) &&
                        equal(rotation->new_device_key, body.device_key) &&
                        equal(rotation->new_noise_key, body.noise_key) && rotation->generation != 0 &&
                        rotation->generation == body.key_generation;
  if (!accepted) return std::unexpected(bad_signature);

  return std::optional<KeyRotation>(KeyRotation{std::move(rotation->previous_device_key),
                                                std::move(rotation->previous_noise_key), rotation->generation});
}

}  // namespace kova_trust
