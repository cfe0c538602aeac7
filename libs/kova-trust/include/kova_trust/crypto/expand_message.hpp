// expand_message_xmd (RFC 9380 section 5.3.1) with SHA-512.
//
// Turns a message and a domain-separation tag into uniformly random bytes;
// hashing to the ristretto255 group and to scalars (RFC 9497) is built on it.
// SHA-512 gives b_in_bytes = 64 and s_in_bytes = 128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kova_rt/expected.hpp"

namespace kova_trust {

enum class ExpandMessageError : std::uint8_t {
  OutputTooLong,  // "expand_message_xmd: requested output too long"
  DstTooLong,     // "expand_message_xmd: domain-separation tag too long"
};

std::string_view to_string(ExpandMessageError error);

// `len` bytes derived from `msg` under the tag `dst`. Fails when `len` is
// over 255 * 64 (or 65,535) bytes, or when `dst` is longer than 255 bytes
// (RFC 9380 section 5.3.3 gives long tags a hashed form; no caller here
// needs it, so they are refused rather than silently reinterpreted).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExpandMessageError> expand_message_xmd_sha512(
    std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst, std::size_t len);

// The same for a caller that writes into a buffer of its own; `out.size()` is
// the length asked for.
[[nodiscard]] std::expected<void, ExpandMessageError> expand_message_xmd_sha512(std::span<const std::uint8_t> msg,
                                                                              std::span<const std::uint8_t> dst,
                                                                              std::span<std::uint8_t> out);

}  // namespace kova_trust
