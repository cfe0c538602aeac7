// Thin wrappers over the crypto library (libcrypto) for the trust code and
// its neighbours: hashes, HMAC, HKDF, AES-256-GCM, constant-time comparison,
// wiping, and a byte buffer that wipes itself.
//
// Everything here is stateless or owns its state, so it may be used from any
// thread. Failures of the library that cannot happen with valid arguments
// (a hash that refuses to run) abort; failures that depend on the input
// (a wrong key length, a tag that does not verify, an output too long) are
// returned as `CryptoError`. Random bytes: see random.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_trust::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A view of the bytes of a text (no terminator).
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class CryptoError : std::uint8_t {
  InvalidKeyLength,      // "invalid key length"
  InvalidNonceLength,    // "invalid nonce length"
  OutputTooLong,         // "requested output too long"
  InputTooLong,          // "input too long"
  AuthenticationFailed,  // "authentication failed"
  BadKey,                // "invalid key"
  SystemRandomFailed,    // "system random failed"
  LibraryFailure,        // "crypto library failure"
};

std::string_view to_string(CryptoError error);

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);

inline void secure_wipe(std::span<std::uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

// Wipes a vector's contents, then empties it.
void secure_clear(Bytes& bytes);

// True when `a` and `b` hold the same bytes. The time taken depends on the
// lengths only, never on where the contents differ.
bool constant_time_equal(ByteView a, ByteView b);

// A fixed-size byte buffer for secrets, wiped when destroyed or assigned over.
// It never reallocates, so no unwiped copy is left behind in freed memory.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`.
  explicit SecretBytes(ByteView bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  ByteView view() const { return {data_.get(), size_}; }
  operator ByteView() const { return view(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Wipes and empties the buffer.
  void clear();

  // Constant-time comparison of contents.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return constant_time_equal(a, b); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

enum class HashAlg : std::uint8_t { Sha1, Sha256, Sha512 };

// Output length of `alg` in bytes (20, 32, 64).
std::size_t digest_size(HashAlg alg);

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
// SHA-256 over the concatenation of `parts`, without building it.
Sha256Digest sha256(std::initializer_list<ByteView> parts);
Sha512Digest sha512(ByteView data);
Sha512Digest sha512(std::initializer_list<ByteView> parts);

// An incremental hash.
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Hasher& update(ByteView data);
  // The digest of everything given so far; the hasher is then reset to empty.
  Bytes finish();

 private:
  struct Ctx;
  HashAlg alg_;
  Ctx* ctx_;
};

// HMAC with `alg`; any key length is allowed.
Bytes hmac(HashAlg alg, ByteView key, ByteView data);
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha512Digest hmac_sha512(ByteView key, ByteView data);

// HKDF (RFC 5869). Extract: an empty salt stands for digest_size(alg) zeros.
SecretBytes hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm);
// Expand `prk` to `length` bytes; more than 255 * digest_size(alg) bytes, or
// a `prk` shorter than the digest, gives OutputTooLong or InvalidKeyLength.
[[nodiscard]] std::expected<SecretBytes, CryptoError> hkdf_expand(HashAlg alg, ByteView prk, ByteView info,
                                                                  std::size_t length);
// Extract then expand.
[[nodiscard]] std::expected<SecretBytes, CryptoError> hkdf(HashAlg alg, ByteView salt, ByteView ikm, ByteView info,
                                                           std::size_t length);

// AES-256-GCM with 12-byte nonces and 16-byte tags. Holds a copy of the key,
// wiped on destruction; seal and open keep no state between calls, so one
// object may be shared read-only by many threads.
class Aes256Gcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  // Longest plaintext one call takes (GCM's limit is far larger; this keeps
  // lengths inside the library's int).
  static constexpr std::size_t kMaxInput = (std::size_t{1} << 31) - 1 - kTagSize;

  // InvalidKeyLength unless `key` is 32 bytes.
  [[nodiscard]] static std::expected<Aes256Gcm, CryptoError> create(ByteView key);

  // Ciphertext followed by the tag (plaintext size + 16 bytes).
  [[nodiscard]] std::expected<Bytes, CryptoError> seal(ByteView nonce, ByteView aad, ByteView plaintext) const;

  // The plaintext of `ciphertext_and_tag`; AuthenticationFailed when it does
  // not verify (or is shorter than a tag), InputTooLong above kMaxInput.
  [[nodiscard]] std::expected<SecretBytes, CryptoError> open(ByteView nonce, ByteView aad,
                                                             ByteView ciphertext_and_tag) const;

 private:
  explicit Aes256Gcm(ByteView key) : key_(key) {}
  SecretBytes key_;
};

// ECDSA over P-256 with SHA-256. Signatures are 64 bytes: r then s, each 32
// bytes big-endian. Public keys are 65-byte uncompressed points (0x04, X, Y).
using P256Point = std::array<std::uint8_t, 65>;
using P256Signature = std::array<std::uint8_t, 64>;

// The DER header of a P-256 SubjectPublicKeyInfo (id-ecPublicKey with
// prime256v1, then the BIT STRING header); the 65-byte point follows it.
inline constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
inline constexpr std::size_t kP256SpkiSize = 91;

// The 91-byte SubjectPublicKeyInfo of `point`.
std::array<std::uint8_t, kP256SpkiSize> p256_spki(const P256Point& point);

// A P-256 private key. Immutable once made; copies share the key, and
// signing may run on several threads at once.
class P256SigningKey {
 public:
  // A fresh key from the crypto library's generator.
  [[nodiscard]] static std::expected<P256SigningKey, CryptoError> generate();
  // Loads an unencrypted PKCS#8 PrivateKeyInfo (DER). BadKey unless the whole
  // input is one such document holding an EC key on P-256.
  [[nodiscard]] static std::expected<P256SigningKey, CryptoError> from_pkcs8(ByteView der);

  // The key as an unencrypted PKCS#8 PrivateKeyInfo (DER).
  [[nodiscard]] std::expected<SecretBytes, CryptoError> to_pkcs8() const;
  // The uncompressed public point.
  const P256Point& public_point() const { return point_; }
  // ECDSA P-256 SHA-256 over `message`, as r then s.
  [[nodiscard]] std::expected<P256Signature, CryptoError> sign(ByteView message) const;

 private:
  struct Key;
  P256SigningKey(std::shared_ptr<Key> key, const P256Point& point) : key_(std::move(key)), point_(point) {}
  std::shared_ptr<Key> key_;
  P256Point point_{};
};

// True when `signature` (64 bytes, r then s) is a valid ECDSA P-256 SHA-256
// signature over `message` by the uncompressed point `point` (65 bytes).
// Anything malformed (wrong lengths, a point off the curve, r or s out of
// range) is simply not valid.
bool p256_verify(ByteView point, ByteView message, ByteView signature);

// Random bytes from the crypto library's generator, or SystemRandomFailed.
[[nodiscard]] std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out,
                                                            RandomSource& source = system_random_source());

}  // namespace kova_trust::crypto
