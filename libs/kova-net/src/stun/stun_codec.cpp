/*
 * Turns STUN Binding messages into bytes and back, in network byte order. Decoding validates the
 * header, then walks the attributes once; it checks the fingerprint itself but only notes where
 * the integrity attribute starts, so a caller holding the key must pass the same datagram and
 * decoded message to verify_integrity. Encoding appends the attributes, then integrity, then
 * fingerprint, and rewrites the header length before each of the two because both cover that
 * field. The transaction id also masks XORed addresses, so it has to be known before an address is
 * read or written.
 */
#include "kova_net/stun/stun_codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "kova_rt/utf8.hpp"

namespace kova_net {

namespace {

// The four classes of the one method supported here, Binding. The bits 0x0100 and 0x0010 carry the
// class and the low 1 is the method.
constexpr std::uint16_t kTypeRequest = 0x0001;
constexpr std::uint16_t kTypeIndication = 0x0011;
constexpr std::uint16_t kTypeSuccess = 0x0101;
constexpr std::uint16_t kTypeError = 0x0111;

constexpr std::uint16_t kAttrUsername = 0x0006;
constexpr std::uint16_t kAttrIntegrity = 0x0008;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrXorMapped = 0x0020;
constexpr std::uint16_t kAttrPriority = 0x0024;
constexpr std::uint16_t kAttrUseCandidate = 0x0025;
constexpr std::uint16_t kAttrPadding = 0x0026;
constexpr std::uint16_t kAttrFingerprint = 0x8028;
constexpr std::uint16_t kAttrIceControlled = 0x8029;
constexpr std::uint16_t kAttrIceControlling = 0x802A;

// XORed into the CRC by both encode_stun and decode_stun; the two must use the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// The readers check no bounds: callers must have made sure that 2, 4 or 8 bytes are there.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t rd32(const std::uint8_t* p) {
  // The upper bytes are widened to unsigned 32 bits first, as a byte promoted to int and shifted
  // by 24 could reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t rd64(const std::uint8_t* p) { return (std::uint64_t{rd32(p)} << 32) | rd32(p + 4); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
void set16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Rounds up to a multiple of four: 5 becomes 8 and 8 stays 8. Length fields hold the unpadded
// size, so reader and writer both need this to find the next attribute.
constexpr std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Table-driven reflected CRC-32 over `a` followed by `b`, as if they were one buffer; an empty
// span adds nothing.
std::uint32_t crc32(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Built on the first call only; the language makes initialising a function-local static
  // thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto part : {a, b})
    for (std::uint8_t x : part) c = table[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 over `header` (20 bytes, length already adjusted) then `body`.
std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> header,
                                       std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, 20> out{};
  // One buffer keeps this to the one-shot call, which libcrypto 3 keeps
  // undeprecated.
  std::vector<std::uint8_t> data(header.begin(), header.end());
  data.insert(data.end(), body.begin(), body.end());
  unsigned int len = 0;
  // An empty span may have a null data pointer, and libcrypto's HMAC functions can read a null key
  // as "no new key". An empty key therefore gets a real address with length zero.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

// Every type outside the four Binding ones gives nullopt, which decode_stun reports as BadType.
std::optional<StunClass> class_of(std::uint16_t type) {
  switch (type) {
    case kTypeRequest: return StunClass::Request;
    case kTypeIndication: return StunClass::Indication;
    case kTypeSuccess: return StunClass::Success;
    case kTypeError: return StunClass::Error;
    default: return std::nullopt;
  }
}

std::uint16_t type_of(StunClass cls) {
  switch (cls) {
    case StunClass::Request: return kTypeRequest;
    case StunClass::Indication: return kTypeIndication;
    case StunClass::Success: return kTypeSuccess;
    case StunClass::Error: return kTypeError;
  }
  // Reached only by a value outside the enumerators; it gives the function a defined result there.
  return kTypeRequest;
}

// The first `max_chars` characters of a reason text, never splitting a
// multi-byte sequence.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls on the first byte of the character after the limit: with a limit of 2, the four bytes
    // of "aéb" are cut at index 3, after the whole "é".
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// Reads a value made of an unused byte, the family, the port and the address, undoing the XOR. The
// length must fit the family exactly: 8 for IPv4, 20 for IPv6. With the standard cookie, a port
// sent as 0x2C84 is XORed with 0x2112 and gives 0x0D96, which is 3478.
std::expected<SocketAddr, StunDecodeError> decode_xor_address(const std::uint8_t* v, std::size_t len,
                                                               const TransactionId& id) {
  if (len < 4) return std::unexpected(StunDecodeError::BadAttribute);
  SocketAddr a;
  a.port = static_cast<std::uint16_t>(rd16(v + 2) ^ (kStunMagicCookie >> 16));
  // The mask is the cookie followed by the transaction id. IPv4 uses just its first four bytes, so
  // only IPv6 addresses depend on the id.
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  for (int i = 0; i < 12; ++i) mask[4 + i] = id.bytes[i];
  if (v[1] == 0x01 && len == 8) {
    a.ip.v6 = false;
    for (int i = 0; i < 4; ++i) a.ip.bytes[i] = v[4 + i] ^ mask[i];
  } else if (v[1] == 0x02 && len == 20) {
    a.ip.v6 = true;
    for (int i = 0; i < 16; ++i) a.ip.bytes[i] = v[4 + i] ^ mask[i];
  } else {
    return std::unexpected(StunDecodeError::BadAttribute);
  }
  return a;
}

// Mirror of decode_xor_address. It must append exactly the 8 or 20 bytes that encode_stun has
// already announced in the attribute header.
void encode_xor_address(std::vector<std::uint8_t>& out, const SocketAddr& a, const TransactionId& id) {
  out.push_back(0);
  out.push_back(a.ip.v6 ? 0x02 : 0x01);
  put16(out, static_cast<std::uint16_t>(a.port ^ (kStunMagicCookie >> 16)));
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  for (int i = 0; i < 12; ++i) mask[4 + i] = id.bytes[i];
  const std::size_t n = a.ip.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) out.push_back(a.ip.bytes[i] ^ mask[i]);
}

// Covers the ASCII controls, DEL and the range 0x80 to 0x9F; prepare_username refuses a name
// holding one of them.
bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool is_nonascii_space(std::uint32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// Lays `high` into bytes 0 to 7 and `low` into bytes 8 to 11, most significant byte first, so the
// id does not depend on the host's byte order.
TransactionId TransactionId::from_parts(std::uint64_t high, std::uint32_t low) {
  TransactionId id;
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) id.bytes[8 + i] = static_cast<std::uint8_t>(low >> (24 - 8 * i));
  return id;
}

std::string TransactionId::to_hex() const {
  std::string s;
  // Room for two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

std::size_t TransactionIdHash::operator()(const TransactionId& id) const noexcept {
  // Ids are random; folding the two parts is hash enough.
  return static_cast<std::size_t>(rd64(id.bytes.data()) ^ (std::uint64_t{rd32(id.bytes.data() + 8)} << 17));
}

// Scrambles two successive steps of a counter, state_ + g and state_ + 2g, into the 64-bit and
// 32-bit parts of the id. The state then moves on by 2g, so the next call starts at a step not
// used before. The sequence follows entirely from the starting state. Unsigned arithmetic makes
// the overflow wrap, as intended by the mixing.
TransactionId TransactionIdGen::next() {
  constexpr std::uint64_t g = 0x9E3779B97F4A7C15ull;
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
  };
  const std::uint64_t high = mix(state_ + g);
  const std::uint32_t low = static_cast<std::uint32_t>(mix(state_ + 2 * g));
  state_ += 2 * g;
  return TransactionId::from_parts(high, low);
}

std::string_view to_string(StunDecodeError e) {
  switch (e) {
    case StunDecodeError::NotStun: return "not a STUN message";
    case StunDecodeError::BadLength: return "STUN length does not match the datagram";
    case StunDecodeError::BadType: return "not a Binding message";
    case StunDecodeError::BadAttribute: return "malformed STUN attribute";
    case StunDecodeError::TooManyAttributes: return "too many STUN attributes";
    case StunDecodeError::UsernameTooLong: return "STUN username too long";
    case StunDecodeError::BadFingerprint: return "STUN fingerprint does not match";
  }
  return "not a STUN message";
}

std::string_view to_string(StunEncodeError e) {
  switch (e) {
    case StunEncodeError::BadUsername: return "STUN username not allowed";
    case StunEncodeError::UsernameTooLong: return "STUN username too long";
    case StunEncodeError::BadErrorCode: return "STUN error code out of range";
    case StunEncodeError::TooLarge: return "STUN message too large";
  }
  return "STUN message too large";
}

// Cheap filter that allocates nothing. The size test has to come first because the later ones read
// header bytes; the last one demands that the length field account for the whole datagram, with
// nothing trailing.
bool looks_like_stun(std::span<const std::uint8_t> d) {
  if (d.size() < kStunHeaderSize || d.size() > kStunMaxMessage) return false;
  if (d[0] > 63) return false;
  if (rd32(d.data() + 4) != kStunMagicCookie) return false;
  return std::size_t{rd16(d.data() + 2)} + kStunHeaderSize == d.size();
}

// Repeats the tests of looks_like_stun so that it can be called alone and can tell NotStun from
// BadLength. The first malformed part ends decoding with an error, and no partial message is
// returned.
std::expected<StunMessage, StunDecodeError> decode_stun(std::span<const std::uint8_t> d) {
  if (d.size() < kStunHeaderSize || d.size() > kStunMaxMessage || d[0] > 63 ||
      rd32(d.data() + 4) != kStunMagicCookie)
    return std::unexpected(StunDecodeError::NotStun);
  if (std::size_t{rd16(d.data() + 2)} + kStunHeaderSize != d.size())
    return std::unexpected(StunDecodeError::BadLength);
  auto cls = class_of(rd16(d.data()));
  if (!cls) return std::unexpected(StunDecodeError::BadType);

  StunMessage msg;
  msg.cls = *cls;
  // Copied before the attribute loop, since decode_xor_address needs the id for its mask.
  std::copy(d.begin() + 8, d.begin() + 20, msg.id.bytes.begin());

  std::size_t pos = kStunHeaderSize;
  std::size_t count = 0;
  while (pos < d.size()) {
    // Counts attributes of every type, including those skipped below, so the loop is bounded by
    // number as well as by size.
    if (++count > kStunMaxAttributes) return std::unexpected(StunDecodeError::TooManyAttributes);
    if (d.size() - pos < 4) return std::unexpected(StunDecodeError::BadAttribute);
    const std::uint16_t type = rd16(d.data() + pos);
    const std::size_t len = rd16(d.data() + pos + 2);
    const std::size_t start = pos;
    const std::uint8_t* v = d.data() + pos + 4;
    // The padding must be present too: a length of 5 needs 8 bytes left. The check above
    // guarantees the 4 header bytes, so the subtraction cannot wrap.
    if (d.size() - pos - 4 < pad4(len)) return std::unexpected(StunDecodeError::BadAttribute);
    // Advanced before the type is looked at, so each `continue` below already points at the next
    // attribute; `start` keeps the beginning of this one.
    pos += 4 + pad4(len);

    if (type == kAttrFingerprint) {
      if (len != 4) return std::unexpected(StunDecodeError::BadAttribute);
      // The length field already covers the fingerprint: it must be last.
      if (pos != d.size()) return std::unexpected(StunDecodeError::BadAttribute);
      // The CRC covers everything before this attribute's own header. The header length already
      // includes the fingerprint, so it is used unchanged, unlike in verify_integrity.
      if ((crc32(d.first(start), {}) ^ kFingerprintXor) != rd32(v))
        return std::unexpected(StunDecodeError::BadFingerprint);
      msg.fingerprint = true;
      continue;
    }
    // After MESSAGE-INTEGRITY only FINGERPRINT counts.
    if (msg.integrity_offset) continue;

    switch (type) {
      // Only the position is recorded. Having integrity_offset set says that the attribute was
      // present, not that its MAC matched.
      case kAttrIntegrity:
        if (len != 20) return std::unexpected(StunDecodeError::BadAttribute);
        msg.integrity_offset = start;
        break;
      case kAttrXorMapped: {
        auto a = decode_xor_address(v, len, msg.id);
        if (!a) return std::unexpected(a.error());
        msg.attrs.emplace_back(stun::XorMappedAddress{*a});
        break;
      }
      // Kept as raw bytes; the rules of prepare_username are applied on encoding only.
      case kAttrUsername:
        if (len > kStunMaxUsernameDecoded) return std::unexpected(StunDecodeError::UsernameTooLong);
        msg.attrs.emplace_back(stun::Username{std::string(reinterpret_cast<const char*>(v), len)});
        break;
      case kAttrPriority:
        if (len != 4) return std::unexpected(StunDecodeError::BadAttribute);
        msg.attrs.emplace_back(stun::Priority{rd32(v)});
        break;
      case kAttrUseCandidate:
        if (len != 0) return std::unexpected(StunDecodeError::BadAttribute);
        msg.attrs.emplace_back(stun::UseCandidate{});
        break;
      case kAttrIceControlled:
        if (len != 8) return std::unexpected(StunDecodeError::BadAttribute);
        msg.attrs.emplace_back(stun::IceControlled{rd64(v)});
        break;
      case kAttrIceControlling:
        if (len != 8) return std::unexpected(StunDecodeError::BadAttribute);
        msg.attrs.emplace_back(stun::IceControlling{rd64(v)});
        break;
      case kAttrErrorCode: {
        if (len < 4) return std::unexpected(StunDecodeError::BadAttribute);
        // The code is split into hundreds and remainder: a class of 4 and a number of 1 give 401.
        // The limits allow 300 to 699, the same range encode_stun accepts.
        const unsigned klass = v[2] & 0x07;
        const unsigned number = v[3];
        if (klass < 3 || klass > 6 || number > 99) return std::unexpected(StunDecodeError::BadAttribute);
        std::string_view reason(reinterpret_cast<const char*>(v + 4), len - 4);
        msg.attrs.emplace_back(
            stun::ErrorCode{static_cast<std::uint16_t>(klass * 100 + number), cut_chars(reason, kStunMaxReasonChars)});
        break;
      }
      // Only the length is kept; the content is neither checked nor stored.
      case kAttrPadding:
        msg.attrs.emplace_back(stun::Padding{len});
        break;
      default:
        break;  // not ours: skipped
    }
  }
  return msg;
}

// Recomputes the MAC over the message as it stood when the sender signed it. `msg` must come from
// decoding this same `d`, because its offset is used to index the datagram. A message without
// integrity is refused.
bool verify_integrity(std::span<const std::uint8_t> d, const StunMessage& msg, std::span<const std::uint8_t> key) {
  if (!msg.integrity_offset) return false;
  const std::size_t off = *msg.integrity_offset;
  if (off < kStunHeaderSize || off + kStunIntegritySize > d.size()) return false;
  std::array<std::uint8_t, kStunHeaderSize> header{};
  std::copy(d.begin(), d.begin() + kStunHeaderSize, header.begin());
  // The signed length ends with the integrity attribute, so a fingerprint after it must not be
  // counted. With the attribute at offset 60 and taking 24 bytes, the length becomes 60 + 24 - 20
  // = 64, although the received header says 72 when an 8-byte fingerprint follows.
  set16(header.data() + 2, static_cast<std::uint16_t>(off + kStunIntegritySize - kStunHeaderSize));
  auto mac = hmac_sha1(key, header, d.subspan(kStunHeaderSize, off - kStunHeaderSize));
  // Skips the 4-byte attribute header. CRYPTO_memcmp takes the same time wherever the first
  // difference lies, which memcmp does not promise.
  return CRYPTO_memcmp(mac.data(), d.data() + off + 4, mac.size()) == 0;
}

// Returns the form of a user name that goes on the wire, or nullopt if it is empty, not UTF-8 or
// holds a control character. Non-ASCII spaces become a plain space and everything else is copied
// byte for byte, so the result is never longer than the input.
std::optional<std::string> prepare_username(std::string_view text) {
  if (text.empty() || !kova_rt::valid_utf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    // The UTF-8 check above is what lets the first byte alone decide the length and keeps text[i +
    // k] in range. For the bytes C3 A9, n is 2 and cp is (3 << 6) | 0x29 = 0xE9.
    const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    if (is_control(cp)) return std::nullopt;
    if (is_nonascii_space(cp))
      out.push_back(' ');
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Builds the message in one growing buffer, attributes in the order given. An attribute that
// breaks a rule fails the whole call.
std::expected<std::vector<std::uint8_t>, StunEncodeError> encode_stun(StunClass cls, const TransactionId& id,
                                                                       std::span<const StunAttr> attrs,
                                                                       const StunEncodeOptions& options) {
  std::vector<std::uint8_t> out;
  out.reserve(128);
  put16(out, type_of(cls));
  // Placeholder for the length, which is known only later and is set through set16 below.
  put16(out, 0);
  put32(out, kStunMagicCookie);
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());

  auto begin_attr = [&](std::uint16_t type, std::size_t len) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(len));
  };
  // Padding the whole buffer is enough: the header is 20 bytes, so each attribute starts on a
  // multiple of four. The length field keeps the unpadded size.
  auto finish_attr = [&] { out.resize(pad4(out.size()), 0); };

  for (const StunAttr& attr : attrs) {
    // Checked as we go so a huge padding or reason never gets built.
    if (out.size() > kStunMaxMessage) return std::unexpected(StunEncodeError::TooLarge);
    if (auto* a = std::get_if<stun::XorMappedAddress>(&attr)) {
      begin_attr(kAttrXorMapped, a->addr.ip.v6 ? 20 : 8);
      encode_xor_address(out, a->addr, id);
    } else if (auto* u = std::get_if<stun::Username>(&attr)) {
      auto prepared = prepare_username(u->value);
      if (!prepared) return std::unexpected(StunEncodeError::BadUsername);
      // Measured after preparation, because replaced spaces can make the name shorter.
      if (prepared->size() > kStunMaxUsernameEncoded) return std::unexpected(StunEncodeError::UsernameTooLong);
      begin_attr(kAttrUsername, prepared->size());
      out.insert(out.end(), prepared->begin(), prepared->end());
    } else if (auto* p = std::get_if<stun::Priority>(&attr)) {
      begin_attr(kAttrPriority, 4);
      put32(out, p->value);
    } else if (std::holds_alternative<stun::UseCandidate>(attr)) {
      begin_attr(kAttrUseCandidate, 0);
    } else if (auto* c = std::get_if<stun::IceControlled>(&attr)) {
      begin_attr(kAttrIceControlled, 8);
      put64(out, c->tie_breaker);
    } else if (auto* c2 = std::get_if<stun::IceControlling>(&attr)) {
      begin_attr(kAttrIceControlling, 8);
      put64(out, c2->tie_breaker);
    } else if (auto* e = std::get_if<stun::ErrorCode>(&attr)) {
      if (e->code < 300 || e->code > 699) return std::unexpected(StunEncodeError::BadErrorCode);
      std::string reason = cut_chars(e->reason, kStunMaxReasonChars);
      begin_attr(kAttrErrorCode, 4 + reason.size());
      put16(out, 0);
      // Split the way decode_stun joins it: 438 is written as 4 and 38.
      out.push_back(static_cast<std::uint8_t>(e->code / 100));
      out.push_back(static_cast<std::uint8_t>(e->code % 100));
      out.insert(out.end(), reason.begin(), reason.end());
    } else if (auto* pad = std::get_if<stun::Padding>(&attr)) {
      // Tested before the resize, so an oversized length is refused without allocating it.
      if (pad->length > kStunMaxMessage) return std::unexpected(StunEncodeError::TooLarge);
      begin_attr(kAttrPadding, pad->length);
      out.resize(out.size() + pad->length, 0);
    }
    finish_attr();
  }

  // The buffer is already padded here, so this is the exact final size, checked before any MAC is
  // computed.
  const std::size_t total = out.size() + (options.integrity_key ? kStunIntegritySize : 0) +
                            (options.fingerprint ? kStunFingerprintSize : 0);
  if (total > kStunMaxMessage) return std::unexpected(StunEncodeError::TooLarge);

  if (options.integrity_key) {
    // The length must count the integrity attribute before it is appended, since the receiver
    // computes its MAC over a header that includes it.
    set16(out.data() + 2, static_cast<std::uint16_t>(out.size() + kStunIntegritySize - kStunHeaderSize));
    auto mac = hmac_sha1(*options.integrity_key, std::span(out).first(kStunHeaderSize),
                         std::span(out).subspan(kStunHeaderSize));
    begin_attr(kAttrIntegrity, 20);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (options.fingerprint) {
    // Moves the length on to include the fingerprint. This must follow the MAC, which was made
    // with the shorter length that verify_integrity restores, and precede the CRC, which covers
    // the final header.
    set16(out.data() + 2, static_cast<std::uint16_t>(out.size() + kStunFingerprintSize - kStunHeaderSize));
    const std::uint32_t fp = crc32(out, {}) ^ kFingerprintXor;
    begin_attr(kAttrFingerprint, 4);
    put32(out, fp);
  }
  // Needed when neither trailer was requested; otherwise it writes the same value again.
  set16(out.data() + 2, static_cast<std::uint16_t>(out.size() - kStunHeaderSize));
  return out;
}

}  // namespace kova_net
