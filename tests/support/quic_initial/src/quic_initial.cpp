/*
 * Builds a QUIC client's Initial packets, opens the server's, and runs one attempt over a loopback
 * UDP socket, with libcrypto for the primitives. exchange() drives it: Client::initial() seals the
 * hello, Client::take_retry() adopts the server's new ID and token, and read_reply() opens what
 * comes back. Keys for both directions are derived from the version and the client's current
 * `dcid`, so those two must stay as they were when the Initial was sent until its answers are
 * read. Lengths in received datagrams are checked before the bytes they cover are used.
 */
#include "kova_test/quic_initial.hpp"

#include <array>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kova_test::quic_initial {
namespace {

// The salts of Initial secrets: version 1 (RFC 9001, 5.2), drafts 29 to 32,
// the provisional version 2.
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                     0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::array<std::uint8_t, 20> kSaltV2Draft = {0xa7, 0x07, 0xc2, 0x03, 0xa5, 0x9b, 0x47, 0x18, 0x4a, 0x1d,
                                                       0x62, 0xca, 0x57, 0x04, 0x06, 0xea, 0x7a, 0xe3, 0xe5, 0xd3};
// The public key of RFC 7748's first x25519 test vector: any valid point does.
constexpr std::array<std::uint8_t, 32> kKeyShare = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                                                    0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                                                    0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
constexpr std::size_t kTag = 16;
// The longest encoding of a packet number. Header protection samples the packet 4 bytes after the
// number starts, so with this length the sample begins exactly where the ciphertext does.
constexpr std::size_t kPnLen = 4;

void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
// A QUIC variable-length integer in its shortest form, or in `width` bytes.
void put_varint(Bytes& out, std::uint64_t v, std::size_t width = 0) {
  // A caller that gives `width` must make sure the value fits beside the two prefix bits, so below
  // 16384 for 2 bytes. For example 1200, which is 0x04b0, takes 2 bytes and becomes 0x44 0xb0.
  if (width == 0) width = v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
  const std::uint8_t prefix = width == 1 ? 0x00 : width == 2 ? 0x40 : width == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < width; ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    if (i == 0) b |= prefix;
    out.push_back(b);
  }
}
// The top two bits of the first byte give the length as a power of two: 0x44 has 01, so two bytes,
// and 0x44 0xb0 reads as 1200. `p` moves past the integer on success and stays put when the data
// is too short, so a caller's position does not run beyond the end.
std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> d, std::size_t& p) {
  if (p >= d.size()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (d[p] >> 6);
  if (p + len > d.size()) return std::nullopt;
  std::uint64_t v = d[p] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d[p + i];
  p += len;
  return v;
}

// Drafts 29 to 32, which share one Initial salt.
bool is_draft(std::uint32_t version) { return version >= 0xff00001d && version <= 0xff000020; }

// The long-header type bits of a packet kind: version 1's numbering (0
// Initial, 1 0-RTT, 2 Handshake, 3 Retry), rotated by one in version 2.
enum Kind : std::uint8_t { kInitial = 0, kRetry = 3 };
std::uint8_t type_bits(std::uint32_t version, Kind kind) {
  const std::uint8_t bits = kind;
  // In the provisional version 2 an Initial becomes 1, and a Retry wraps round from 3 to 0.
  return version == kV2Draft ? static_cast<std::uint8_t>((bits + 1) & 3) : bits;
}

// Serves as both halves of HKDF: with the salt as key it is the extract step, with a secret as key
// one block of the expand step.
Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context, for up to 32 bytes.
Bytes expand_label(std::span<const std::uint8_t> secret, std::string_view label, std::size_t len) {
  const std::string full = "tls13 " + std::string(label);
  Bytes info;
  put16(info, len);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  // The counter of HKDF-Expand's first block. One block is 32 bytes, which is why `len` may not
  // exceed that. For "quic key" and 16 bytes, `info` is 00 10, then 0e for the 14 characters of
  // "tls13 quic key", the text itself, 00 for the empty context and 01.
  info.push_back(1);
  Bytes t = hmac_sha256(secret, info);
  t.resize(len);
  return t;
}

// What protects packets in one direction: a 16-byte AES key, a 12-byte IV and a 16-byte header
// protection key.
struct Keys {
  Bytes key, iv, hp;
};

// The Initial keys of one side for a client's destination ID.
Keys initial_keys(std::uint32_t version, std::span<const std::uint8_t> dcid, bool server) {
  // A version that is neither a draft nor the provisional one falls back to version 1's salt, so
  // an Initial can also be made for a version number the server does not know.
  const auto salt = is_draft(version)         ? std::span<const std::uint8_t>(kSaltDraft)
                    : version == kV2Draft ? std::span<const std::uint8_t>(kSaltV2Draft)
                                          : std::span<const std::uint8_t>(kSaltV1);
  const Bytes initial = hmac_sha256(salt, dcid);
  // Each side seals with its own secret, so the client's packets use "client in" and reading the
  // server's needs "server in".
  const Bytes secret = expand_label(initial, server ? "server in" : "client in", 32);
  const std::string prefix = version == kV2Draft ? "quicv2 " : "quic ";
  return Keys{expand_label(secret, prefix + "key", 16), expand_label(secret, prefix + "iv", 12),
              expand_label(secret, prefix + "hp", 16)};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The header protection mask of a 16-byte sample.
std::array<std::uint8_t, 16> hp_mask(const Bytes& hp, const std::uint8_t* sample) {
  std::array<std::uint8_t, 16> mask{};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // A single raw AES block. Callers use its first five bytes at most: one for the flags and up to
  // four for the packet number.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), mask.data(), &n, sample, 16);
  return mask;
}

Bytes nonce(const Keys& k, std::uint64_t pn) {
  Bytes n = k.iv;
  // The packet number is XORed big-endian into the last 8 bytes of the IV, so number 0 uses the IV
  // itself and number 1 flips the lowest bit of its last byte. A number must not repeat under the
  // same keys, or GCM loses its protection.
  for (std::size_t i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return n;
}

// AES-128-GCM of `plain` with `aad`, the tag appended.
Bytes seal(const Keys& k, std::uint64_t pn, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
  Bytes out(plain.size() + kTag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes iv = nonce(k, pn);
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k.key.data(), iv.data());
  // With no output buffer, GCM takes the bytes as associated data; this has to come before the
  // plaintext.
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n);
  // The tag exists once the final call has run, so it is fetched last and put behind the
  // ciphertext.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plain.size());
  return out;
}

// The reverse of seal(); empty when the input is shorter than a tag or the tag does not match.
std::optional<Bytes> open(const Keys& k, std::uint64_t pn, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTag) return std::nullopt;
  Bytes out(sealed.size() - kTag);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes iv = nonce(k, pn);
  int n = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, k.key.data(), iv.data());
  EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(out.size()));
  // The control call takes a plain void pointer but just copies the tag from it, hence the cast.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(sealed.data() + out.size()));
  // The final call compares the tag. What is in `out` before that is unauthenticated, so it is not
  // handed back on failure.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) <= 0) return std::nullopt;
  return out;
}

// Reads the frames of a server's Initial packet into `r`; stops at the first
// it does not know.
void read_frames(std::span<const std::uint8_t> f, Reply& r) {
  std::size_t p = 0;
  while (p < f.size()) {
    const std::uint8_t type = f[p++];
    // Both frames are a lone type byte, so padding is consumed one byte at a time.
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      (void)get_varint(f, p);  // largest acknowledged
      (void)get_varint(f, p);  // delay
      const auto ranges = get_varint(f, p);
      if (!ranges || !get_varint(f, p)) return;  // and the first range
      // Each further range is a gap and a length, and type 0x03 adds three ECN counts: two ranges
      // there mean 7 integers. An oversized count ends at the end of the data, when get_varint()
      // fails.
      for (std::uint64_t i = 0; i < *ranges * 2 + (type == 0x03 ? 3 : 0); ++i) {
        if (!get_varint(f, p)) return;
      }
    } else if (type == 0x06) {  // CRYPTO
      (void)get_varint(f, p);
      const auto len = get_varint(f, p);
      // Compared by subtraction, since adding a huge length to `p` could wrap round; `p` is at
      // most f.size() here.
      if (!len || *len > f.size() - p) return;
      r.crypto = r.crypto || *len > 0;
      p += *len;
    } else if (type == 0x1c) {  // CONNECTION_CLOSE of the transport
      // The error code is the first field, and the rest of the frame is not needed.
      r.close = get_varint(f, p);
      return;
    } else {
      // Frames carry no common length field, so an unknown one cannot be stepped over.
      return;
    }
  }
}

}  // namespace

std::vector<Extension> tls_extensions(std::string_view alpn) {
  std::vector<Extension> e;
  e.push_back({43, {0x02, 0x03, 0x04}});              // supported_versions: TLS 1.3
  e.push_back({10, {0x00, 0x02, 0x00, 0x1d}});        // supported_groups: x25519
  e.push_back({13, {0x00, 0x04, 0x04, 0x03, 0x08, 0x04}});  // ecdsa_secp256r1_sha256, rsa_pss_rsae_sha256
  Bytes share;
  // The length of the list of shares: 2 bytes of group, 2 of key length and the 32 of the key, so
  // 36.
  put16(share, 4 + kKeyShare.size());
  put16(share, 0x001d);
  put16(share, kKeyShare.size());
  append(share, kKeyShare);
  e.push_back({51, share});  // key_share
  if (alpn.empty()) return e;
  Bytes protocols;
  // A list length and then one name with its own length byte, so "h3" becomes 00 03 02 68 33. That
  // single byte limits `alpn` to 255 characters.
  put16(protocols, 1 + alpn.size());
  protocols.push_back(static_cast<std::uint8_t>(alpn.size()));
  protocols.insert(protocols.end(), alpn.begin(), alpn.end());
  e.push_back({16, protocols});  // application_layer_protocol_negotiation
  return e;
}

Bytes transport_param(std::uint64_t id, std::uint64_t value) {
  Bytes v;
  // The value is encoded first because its encoded size goes in front of it. Parameter 0x04 with 1
  // << 20 becomes 04 04 80 10 00 00.
  put_varint(v, value);
  Bytes p;
  put_varint(p, id);
  put_varint(p, v.size());
  append(p, v);
  return p;
}

Bytes transport_params(std::span<const std::uint8_t> scid) {
  Bytes p;
  auto param = [&](std::uint64_t id, std::uint64_t value) { append(p, transport_param(id, value)); };
  param(0x04, 1 << 20);  // initial_max_data
  param(0x05, 1 << 18);  // initial_max_stream_data_bidi_local
  param(0x06, 1 << 18);  // initial_max_stream_data_bidi_remote
  param(0x08, 16);       // initial_max_streams_bidi
  param(0x20, 65535);    // max_datagram_frame_size
  put_varint(p, 0x0f);   // initial_source_connection_id
  put_varint(p, scid.size());
  // This has to equal the source ID in the packet header, because a QUIC server compares the two
  // and ends the connection when they differ.
  append(p, scid);
  return p;
}

Bytes client_hello(std::span<const Extension> extensions) {
  Bytes body;
  // TLS 1.3 keeps the old version field at TLS 1.2; the real offer is in supported_versions.
  put16(body, 0x0303);
  // Fixed bytes, so the same extensions give the same message each time.
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i * 7 + 1));  // random
  body.push_back(0);                       // legacy_session_id
  put16(body, 2);
  put16(body, 0x1301);                     // TLS_AES_128_GCM_SHA256
  body.push_back(1);
  body.push_back(0);                       // legacy_compression_methods: null
  Bytes exts;
  for (const auto& e : extensions) {
    put16(exts, e.type);
    put16(exts, e.body.size());
    append(exts, e.body);
  }
  put16(body, exts.size());
  append(body, exts);
  // The handshake header: type 1 for a ClientHello and the body's length in 24 bits.
  Bytes msg = {0x01, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
  append(msg, body);
  return msg;
}

Bytes Client::initial(std::span<const std::uint8_t> crypto) {
  // Long header and fixed bit, the type in bits 4 and 5, and the packet number's length less one
  // in the low two. That is 0xc3 for version 1 and 0xd3 for the provisional version 2, before
  // protection.
  Bytes hd = {static_cast<std::uint8_t>(0xc0 | type_bits(version, kInitial) << 4 | (kPnLen - 1))};
  for (int i = 3; i >= 0; --i) hd.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  hd.push_back(static_cast<std::uint8_t>(dcid.size()));
  append(hd, dcid);
  hd.push_back(static_cast<std::uint8_t>(scid.size()));
  append(hd, scid);
  put_varint(hd, token.size());
  append(hd, token);

  Bytes frames = {0x06, 0x00};
  put_varint(frames, crypto.size());
  append(frames, crypto);
  // The length field takes 2 bytes as long as the packet stays below 16 KiB.
  const std::size_t fixed = hd.size() + 2 + kPnLen + kTag;
  // Zero bytes are PADDING frames. With 8-byte IDs and no token the header so far is 24 bytes and
  // `fixed` is 46, so the frames grow to 1154 and the packet comes to 1200.
  if (fixed + frames.size() < kInitialSize) frames.resize(kInitialSize - fixed, 0x00);
  // Covers the packet number, the frames and the tag. The width is forced to 2 because `fixed` has
  // already counted on it.
  put_varint(hd, kPnLen + frames.size() + kTag, 2);
  const std::size_t pn_offset = hd.size();
  // Counts on across calls, after a Retry too, so a resent hello gets a new number and nonce.
  const std::uint32_t number = pn++;
  for (int i = kPnLen - 1; i >= 0; --i) hd.push_back(static_cast<std::uint8_t>(number >> (8 * i)));

  const Keys k = initial_keys(version, dcid, false);
  Bytes packet = hd;
  // The header is authenticated in its unprotected form, so sealing comes before masking, and the
  // mask in turn needs the ciphertext for its sample.
  append(packet, seal(k, number, hd, frames));
  const auto mask = hp_mask(k.hp, packet.data() + pn_offset + 4);
  // In a long header the low four bits are protected; the form and type bits stay readable.
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < kPnLen; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

bool Client::take_retry(std::span<const std::uint8_t> d) {
  // The least a Retry holds is the flags, 4 version bytes, two ID lengths and the 16-byte
  // integrity tag. The low four bits of its first byte carry no meaning and are ignored, so
  // version 1 matches 0xf0 to 0xff.
  if (d.size() < 7 + kTag || (d[0] & 0xf0) != (0xc0 | type_bits(version, kRetry) << 4)) return false;
  const std::uint32_t v = std::uint32_t{d[1]} << 24 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 8 | d[4];
  if (v != version) return false;
  std::size_t p = 5;
  p += 1 + d[p];  // our own ID back
  if (p >= d.size()) return false;
  const std::size_t slen = d[p++];
  if (p + slen + kTag > d.size()) return false;
  // Nothing in the client changes before this point, so a false return leaves it as it was. From
  // here on the Initial keys are different ones, as they depend on `dcid`.
  dcid.assign(d.begin() + p, d.begin() + p + slen);
  // The token has no length field: it is whatever lies between the server's ID and the tag.
  token.assign(d.begin() + p + slen, d.end() - kTag);
  return true;
}

Reply read_reply(const Client& client, std::span<const std::uint8_t> d) {
  Reply r;
  // The server goes on using the keys of the ID the client sent to, even when its own packets show
  // another source ID, so `dcid` is not updated from them.
  const Keys k = initial_keys(client.version, client.dcid, true);
  std::size_t off = 0;
  // A version field of 0 marks a Version Negotiation, which is neither encrypted nor coalesced
  // with other packets.
  if (d.size() >= 7 && (d[0] & 0x80) != 0 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0) {
    std::size_t p = 5;
    p += 1 + d[p];  // our own ID back
    if (p < d.size()) p += 1 + d[p];
    for (; p + 4 <= d.size(); p += 4)
      r.versions.push_back(std::uint32_t{d[p]} << 24 | std::uint32_t{d[p + 1]} << 16 | std::uint32_t{d[p + 2]} << 8 |
                           d[p + 3]);
    return r;
  }
  // One datagram can hold several packets back to back. The walk ends at a short header, whose top
  // bit is clear, or at a length that does not fit.
  while (off + 7 < d.size() && (d[off] & 0x80) != 0) {
    const bool initial = ((d[off] >> 4) & 3) == type_bits(client.version, kInitial);
    std::size_t p = off + 5;
    p += 1 + d[p];
    if (p >= d.size()) break;
    p += 1 + d[p];
    // Of the packets that have a length field, an Initial alone has a token before it.
    if (initial) {
      const auto tlen = get_varint(d, p);
      if (!tlen || *tlen > d.size() - std::min(p, d.size())) break;
      p += *tlen;
    }
    const auto len = get_varint(d, p);
    // The minimum of 20 bytes also guarantees the header protection sample: 4 bytes past the
    // packet number's start and 16 long.
    if (!len || *len > d.size() - std::min(p, d.size()) || *len < kPnLen + kTag) break;
    const std::size_t end = p + *len;
    if (initial) {
      Bytes packet(d.begin() + off, d.begin() + end);
      const std::size_t pn_offset = p - off;
      const auto mask = hp_mask(k.hp, packet.data() + pn_offset + 4);
      // The flags come first, because the length of the packet number is itself under the mask.
      packet[0] ^= mask[0] & 0x0f;
      const std::size_t pn_len = (packet[0] & 3) + 1;
      std::uint64_t pn = 0;
      for (std::size_t i = 0; i < pn_len; ++i) {
        packet[pn_offset + i] ^= mask[1 + i];
        // The bytes are taken as the full number rather than expanded from an earlier one, which
        // holds while the server's numbers still fit their encoding, as they do at the start of a
        // connection.
        pn = (pn << 8) | packet[pn_offset + i];
      }
      const std::span<const std::uint8_t> all(packet);
      // A packet that does not open is passed over, and the ones after it are still read.
      if (auto plain = open(k, pn, all.first(pn_offset + pn_len), all.subspan(pn_offset + pn_len))) {
        r.opened = true;
        read_frames(*plain, r);
      }
    }
    // Set from the length field, so a Handshake packet is stepped over without being opened.
    off = end;
  }
  return r;
}

Exchange exchange(std::uint16_t port, Client& client, std::span<const std::uint8_t> hello, bool retry,
                  std::chrono::milliseconds wait) {
  Exchange out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&] {
    // Built anew on each call, so the second one carries the ID and token of the Retry.
    const Bytes d = client.initial(hello);
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  };
  // One deadline for the whole exchange: time spent waiting for the Retry is taken from what is
  // left for the Initial packets.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto receive = [&]() -> std::optional<Bytes> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // A failed or empty receive gives an empty buffer, which reads as no reply and keeps the loops
    // going; running out of time gives no value and ends them.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  };
  send();
  if (retry) {
    while (!out.retried && out.reply.versions.empty()) {
      const auto d = receive();
      if (!d) break;
      out.retried = client.take_retry(*d);
      // A datagram that is no Retry is looked at for a version list alone; its other contents are
      // dropped.
      if (!out.retried) out.reply.versions = read_reply(client, *d).versions;
    }
    if (out.retried) send();
  }
  // Skipped when a Retry was asked for and did not come, so `reply` then holds at most a version
  // list.
  if (!retry || out.retried) {
    while (!out.reply.close && !out.reply.crypto && out.reply.versions.empty()) {
      const auto d = receive();
      if (!d) break;
      Reply r = read_reply(client, *d);
      // An Initial with nothing but an ACK sets `opened` and the loop goes on. The other fields
      // can be overwritten because the loop ends as soon as one of them is set.
      out.reply.opened = out.reply.opened || r.opened;
      out.reply.close = r.close;
      out.reply.crypto = r.crypto;
      out.reply.versions = std::move(r.versions);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace kova_test::quic_initial
