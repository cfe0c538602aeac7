/*
 * Wraps OpenSSL digests, HMAC, HKDF and AES-256-GCM behind byte views, and holds derived keys and
 * opened plaintext in buffers that wipe themselves. The one-shot hash functions run through a
 * Hasher, and both HKDF steps run through the same hmac_into as the HMAC functions. Two error
 * styles coexist: a library failure in a hash or HMAC ends the process through fatal, while HKDF
 * expansion, AES-GCM and random_bytes return a CryptoError the caller has to handle. HKDF goes
 * extract first, then expand; a Hasher takes updates, then finish, and can then start over.
 */
#include "kova_trust/crypto/crypto.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kova_rt/log.hpp"

namespace kova_trust::crypto {
namespace {

constexpr kova_rt::log::Logger kCryptoLog{"kova_trust::crypto"};

// The library refused an operation that cannot fail with valid arguments.
[[noreturn]] void fatal(const char* what) {
  kCryptoLog.error("crypto library failure", kova_rt::log::kv("operation", what));
  std::fprintf(stderr, "crypto library failure: %s\n", what);
  std::abort();
}

// The switch has no default, so a value cast from outside the enum falls through to fatal.
// digest_size answers the same case with 0 instead.
const EVP_MD* md_of(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha1:
      return EVP_sha1();
    case HashAlg::Sha256:
      return EVP_sha256();
    case HashAlg::Sha512:
      return EVP_sha512();
  }
  fatal("unknown hash");
}

// A non-null pointer for empty inputs: some library calls treat null as an
// error even with a zero length.
const std::uint8_t* ptr(ByteView v) {
  static const std::uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

// Writes digest_size(alg) bytes to out, which must have that much room: HMAC fills the buffer
// before the length check can run.
void hmac_into(HashAlg alg, ByteView key, ByteView data, std::uint8_t* out) {
  // HMAC takes the key length as an int, so a larger size would change value in the cast below.
  if (key.size() > INT_MAX) fatal("HMAC key too long");
  unsigned int len = 0;
  if (HMAC(md_of(alg), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out, &len) == nullptr ||
      len != digest_size(alg)) {
    fatal("HMAC");
  }
}

// N must equal the digest size of alg, since exactly N bytes are copied out. The parts are hashed
// back to back with no separator, so {"ab", "c"} gives the same digest as {"abc"}; a caller that
// needs boundaries has to put them in the data.
template <std::size_t N>
std::array<std::uint8_t, N> hash_parts(HashAlg alg, std::initializer_list<ByteView> parts) {
  Hasher hasher(alg);
  for (ByteView part : parts) hasher.update(part);
  Bytes digest = hasher.finish();
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), digest.data(), N);
  return out;
}

}  // namespace

std::string_view to_string(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidKeyLength:
      return "invalid key length";
    case CryptoError::InvalidNonceLength:
      return "invalid nonce length";
    case CryptoError::OutputTooLong:
      return "requested output too long";
    case CryptoError::InputTooLong:
      return "input too long";
    case CryptoError::AuthenticationFailed:
      return "authentication failed";
    case CryptoError::BadKey:
      return "invalid key";
    case CryptoError::SystemRandomFailed:
      return "system random failed";
    case CryptoError::LibraryFailure:
      return "crypto library failure";
  }
  return "crypto library failure";
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about to
// be freed.
void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// Wipes the capacity, not just the size, because a vector that has shrunk still holds old bytes
// past its end: with size 10 and capacity 64, 64 bytes are cleared. The allocation itself is kept.
void secure_clear(Bytes& bytes) {
  secure_wipe(bytes.data(), bytes.capacity());
  bytes.clear();
}

// The time taken does not depend on where the contents differ, but unequal lengths return at once,
// so the length is not hidden. Two empty views are equal and never reach CRYPTO_memcmp, where
// their pointers might be null.
bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// SecretBytes

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

// The delegated constructor allocates and zeroes the buffer; an empty view allocates nothing, and
// memcpy is skipped so it never sees a null pointer.
SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

// Copies first and then moves the copy in, so an allocation that throws leaves the old contents
// intact. The move assignment wipes the old buffer.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The source's size must drop to 0 along with its pointer; otherwise its clear would try to wipe
// size_ bytes of a buffer it no longer has.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Replacing data_ directly would free the old buffer with the secret still in it.
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

// The order matters: the wipe needs both the live buffer and its size, so the pointer and size_
// are reset afterwards. Calling it again on an empty object does nothing.
void SecretBytes::clear() {
  secure_wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

// Hashes

std::size_t digest_size(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha1:
      return 20;
    case HashAlg::Sha256:
      return 32;
    case HashAlg::Sha512:
      return 64;
  }
  return 0;
}

// Has no destructor, so Hasher must free md before deleting the Ctx, in its destructor and in move
// assignment alike.
struct Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
};

// Failure aborts, so a constructed Hasher holds a ready context until it is moved from. After a
// move ctx_ is null, which update and finish treat as fatal and the destructor skips.
Hasher::Hasher(HashAlg alg) : alg_(alg), ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, md_of(alg), nullptr) != 1) fatal("digest init");
}

Hasher::~Hasher() {
  if (ctx_ != nullptr) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
  }
}

Hasher::Hasher(Hasher&& other) noexcept : alg_(other.alg_), ctx_(other.ctx_) { other.ctx_ = nullptr; }

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) {
      EVP_MD_CTX_free(ctx_->md);
      delete ctx_;
    }
    alg_ = other.alg_;
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Hasher& Hasher::update(ByteView data) {
  if (ctx_ == nullptr) fatal("digest used after move");
  // An empty view is a no-op, which keeps a possibly null pointer away from the library.
  if (!data.empty() && EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) fatal("digest update");
  return *this;
}

// Returns the digest and leaves the Hasher ready for a new message with the same algorithm.
Bytes Hasher::finish() {
  if (ctx_ == nullptr) fatal("digest used after move");
  Bytes out(digest_size(alg_));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) fatal("digest final");
  // A finalized context cannot take more data until it is initialized again.
  if (EVP_DigestInit_ex(ctx_->md, md_of(alg_), nullptr) != 1) fatal("digest init");
  return out;
}

Sha256Digest sha256(ByteView data) { return hash_parts<32>(HashAlg::Sha256, {data}); }
Sha256Digest sha256(std::initializer_list<ByteView> parts) { return hash_parts<32>(HashAlg::Sha256, parts); }
Sha512Digest sha512(ByteView data) { return hash_parts<64>(HashAlg::Sha512, {data}); }
Sha512Digest sha512(std::initializer_list<ByteView> parts) { return hash_parts<64>(HashAlg::Sha512, parts); }

// HMAC

Bytes hmac(HashAlg alg, ByteView key, ByteView data) {
  Bytes out(digest_size(alg));
  hmac_into(alg, key, data, out.data());
  return out;
}

// The array length has to match the SHA-1 digest size, 20, because hmac_into knows only the
// pointer.
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out;
  hmac_into(HashAlg::Sha1, key, data, out.data());
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out;
  hmac_into(HashAlg::Sha256, key, data, out.data());
  return out;
}

Sha512Digest hmac_sha512(ByteView key, ByteView data) {
  Sha512Digest out;
  hmac_into(HashAlg::Sha512, key, data, out.data());
  return out;
}

// HKDF

SecretBytes hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm) {
  const std::size_t n = digest_size(alg);
  // Sized for the largest digest, SHA-512. An absent salt is replaced by n zero bytes, as HKDF
  // prescribes, so SHA-256 uses only the first 32.
  const std::array<std::uint8_t, 64> zeros{};
  SecretBytes prk(n);
  hmac_into(alg, salt.empty() ? ByteView(zeros.data(), n) : salt, ikm, prk.data());
  return prk;
}

// Builds the output from chained HMAC blocks and cuts the last one to fit. For SHA-256 and length
// 42, round one copies 32 bytes and round two copies 10. A length of 0 runs no round and gives an
// empty result.
std::expected<SecretBytes, CryptoError> hkdf_expand(HashAlg alg, ByteView prk, ByteView info, std::size_t length) {
  const std::size_t n = digest_size(alg);
  if (prk.size() < n) return std::unexpected(CryptoError::InvalidKeyLength);
  // The round number is a single byte, so at most 255 blocks exist: 8160 bytes for SHA-256, 16320
  // for SHA-512.
  if (length > 255 * n) return std::unexpected(CryptoError::OutputTooLong);
  SecretBytes okm(length);
  // T(i) = HMAC(PRK, T(i-1) | info | i); `block` holds T(i-1) | info | i.
  SecretBytes block(n + info.size() + 1);
  std::size_t block_len = 0;  // T(0) is empty
  SecretBytes t(n);
  std::size_t done = 0;
  for (std::size_t i = 1; done < length; ++i) {
    // Round one has no previous block, so info starts at offset 0. From round two on block_len is
    // n, and info is written again behind the previous output.
    if (block_len == n) std::memcpy(block.data(), t.data(), n);
    if (!info.empty()) std::memcpy(block.data() + block_len, info.data(), info.size());
    block[block_len + info.size()] = static_cast<std::uint8_t>(i);
    hmac_into(alg, prk, ByteView(block.data(), block_len + info.size() + 1), t.data());
    const std::size_t take = (length - done < n) ? length - done : n;
    std::memcpy(okm.data() + done, t.data(), take);
    done += take;
    block_len = n;
  }
  return okm;
}

std::expected<SecretBytes, CryptoError> hkdf(HashAlg alg, ByteView salt, ByteView ikm, ByteView info,
                                             std::size_t length) {
  SecretBytes prk = hkdf_extract(alg, salt, ikm);
  // The extracted key has exactly n bytes, so it meets the minimum length of hkdf_expand; its
  // destructor wipes it on return.
  return hkdf_expand(alg, prk, info, length);
}

// AES-256-GCM

namespace {

// Allocation can fail and leave ctx null, so users check it before the first call. Freeing null is
// harmless.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::expected<Aes256Gcm, CryptoError> Aes256Gcm::create(ByteView key) {
  // Checked before construction, because seal and open hand key_ to OpenSSL as a bare pointer with
  // no length.
  if (key.size() != kKeySize) return std::unexpected(CryptoError::InvalidKeyLength);
  return Aes256Gcm(key);
}

// Returns the ciphertext, as long as the plaintext, followed by the tag. The caller picks the
// nonce and must not use one twice with the same key, as GCM loses its guarantees then.
std::expected<Bytes, CryptoError> Aes256Gcm::seal(ByteView nonce, ByteView aad, ByteView plaintext) const {
  if (nonce.size() != kNonceSize) return std::unexpected(CryptoError::InvalidNonceLength);
  // Both sizes are narrowed to int in the calls below.
  if (plaintext.size() > kMaxInput || aad.size() > INT_MAX) return std::unexpected(CryptoError::InputTooLong);
  CipherCtx c;
  if (c.ctx == nullptr) return std::unexpected(CryptoError::LibraryFailure);
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  // The order is fixed by GCM: key and nonce, then associated data (a null output marks it as
  // such), then plaintext, then final, and only then can the tag be read. No IV length is set, so
  // OpenSSL takes its default of 12 bytes from nonce, and kNonceSize has to agree.
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    secure_clear(out);
    return std::unexpected(CryptoError::LibraryFailure);
  }
  return out;
}

std::expected<SecretBytes, CryptoError> Aes256Gcm::open(ByteView nonce, ByteView aad,
                                                       ByteView ciphertext_and_tag) const {
  if (nonce.size() != kNonceSize) return std::unexpected(CryptoError::InvalidNonceLength);
  // Input too short to hold a tag is reported like a forged one. The check also keeps the
  // subtraction below from wrapping.
  if (ciphertext_and_tag.size() < kTagSize) return std::unexpected(CryptoError::AuthenticationFailed);
  const std::size_t n = ciphertext_and_tag.size() - kTagSize;
  if (n > kMaxInput || aad.size() > INT_MAX) return std::unexpected(CryptoError::InputTooLong);
  CipherCtx c;
  if (c.ctx == nullptr) return std::unexpected(CryptoError::LibraryFailure);
  SecretBytes out(n);
  // Copied because the control call takes a non-const pointer.
  std::array<std::uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), ciphertext_and_tag.data() + n, kTagSize);
  int len = 0;
  // GCM writes no bytes at the final step, but the call still wants an output pointer, and out may
  // be empty.
  std::uint8_t final_block[16];
  // Plaintext lands in out before the tag has been compared; that happens in the final call, which
  // needs the expected tag set first. Nothing in out may be used until the whole chain succeeds.
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n != 0 && EVP_DecryptUpdate(c.ctx, out.data(), &len, ciphertext_and_tag.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, final_block, &len) != 1) {
    // Drops the unverified plaintext. A library failure in the chain is reported as
    // AuthenticationFailed too.
    out.clear();
    return std::unexpected(CryptoError::AuthenticationFailed);
  }
  return out;
}

// Random

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out, RandomSource& source) {
  if (!fill_system_random(out, source)) return std::unexpected(CryptoError::SystemRandomFailed);
  return {};
}

}  // namespace kova_trust::crypto
