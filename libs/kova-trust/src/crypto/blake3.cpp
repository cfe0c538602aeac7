/*
 * Wraps the BLAKE3 C library, plain and keyed, keeping the C hasher inside the object's own byte
 * storage. A constructor must initialise that storage before update or finalize reads it through
 * as_hasher.
 */
#include "kova_trust/crypto/blake3.hpp"

#include <new>

#include "blake3.h"

namespace kova_trust::crypto {
namespace {

// Keys and digests are passed to the C functions as bare pointers, so the sizes must agree.
static_assert(BLAKE3_KEY_LEN == kBlake3KeyLength && BLAKE3_OUT_LEN == kBlake3OutLength);

template <class Storage>
blake3_hasher* as_hasher(Storage& s) {
  // Stops the build if the C struct outgrows the storage or needs more than 8-byte alignment.
  static_assert(sizeof(blake3_hasher) <= sizeof(Storage) && alignof(blake3_hasher) <= 8);
  return std::launder(reinterpret_cast<blake3_hasher*>(s.data()));
}

template <class Storage>
const blake3_hasher* as_hasher(const Storage& s) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(s.data()));
}

}  // namespace

// blake3_hasher is a plain C struct: constructing it in the storage by its
// init function and copying the bytes are both what the C library expects.
Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_.data()) blake3_hasher); }

Blake3Hasher::Blake3Hasher(const Blake3Key& key) {
  blake3_hasher_init_keyed(new (state_.data()) blake3_hasher, key.data());
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) blake3_hasher_update(as_hasher(state_), bytes.data(), bytes.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
  return out;
}

// Fills whatever length is asked for; shorter outputs are prefixes of longer ones. The state is
// not changed, so more input may follow.
void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  if (!out.empty()) blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes) { return Blake3Hasher().update(bytes).finalize(); }

Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> bytes) {
  return Blake3Hasher(key).update(bytes).finalize();
}

}  // namespace kova_trust::crypto
