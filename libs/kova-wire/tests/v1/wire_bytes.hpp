// The byte-table helpers of the kova.v1 message tests: hex text to bytes and
// back, decoding that reports failures, and the checks most cases share (exact
// bytes in both profiles, input that is not canonical, unknown fields, a wrong
// wire type).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "kova_wire/message.hpp"

namespace kova_test {

inline constexpr kova_wire::Profile kPreserving = kova_wire::Profile::Preserving;
inline constexpr kova_wire::Profile kStrict = kova_wire::Profile::Strict;
inline constexpr kova_wire::Profile kProfiles[] = {kPreserving, kStrict};

using kova_wire::Profile;

inline const char* profile_name(kova_wire::Profile p) { return p == kPreserving ? "preserving" : "strict"; }

// "08 01 1a 00" (any case, blanks optional between bytes) to raw bytes.
inline std::string bytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (v < 0 || v > 15) {
      ADD_FAILURE() << "bad hex digit in test data: " << c;
      return out;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) ADD_FAILURE() << "odd number of hex digits in test data";
  return out;
}

// Raw bytes to lower-case hex, one blank between bytes.
inline std::string hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string canonical_hex(std::string_view text) { return hex(bytes(text)); }

template <class M>
M decoded(std::string_view raw, kova_wire::Profile profile = kPreserving) {
  auto r = M::decode(raw, profile);
  if (!r) {
    ADD_FAILURE() << M::kFullName << " (" << profile_name(profile) << "): " << r.error().text();
    return M{};
  }
  return *std::move(r);
}

template <class M>
M from_hex(std::string_view hex_text, kova_wire::Profile profile = kPreserving) {
  return decoded<M>(bytes(hex_text), profile);
}

// `m` encodes to `preserving` and `strict` (hex) in the two profiles, its
// encoded size agrees, and each encoding decodes back to a value equal to `m`
// in both profiles.
template <class M>
void expect_wire(const M& m, std::string_view preserving, std::string_view strict) {
  const std::string want[] = {canonical_hex(preserving), canonical_hex(strict)};
  for (int i = 0; i < 2; ++i) {
    const auto p = kProfiles[i];
    SCOPED_TRACE(profile_name(p));
    const std::string enc = m.encode(p);
    EXPECT_EQ(hex(enc), want[i]);
    EXPECT_EQ(m.encoded_size(p), enc.size());
    for (auto q : kProfiles) {
      SCOPED_TRACE(std::string("decoded ") + profile_name(q));
      EXPECT_TRUE(decoded<M>(enc, q) == m);
    }
  }
}

template <class M>
void expect_wire(const M& m, std::string_view both) {
  expect_wire(m, both, both);
}

// Decoding `input` and encoding again gives `preserving` or `strict`.
template <class M>
void expect_reencode(std::string_view input, std::string_view preserving, std::string_view strict) {
  const std::string raw = bytes(input);
  EXPECT_EQ(hex(decoded<M>(raw, kPreserving).encode(kPreserving)), canonical_hex(preserving));
  EXPECT_EQ(hex(decoded<M>(raw, kStrict).encode(kStrict)), canonical_hex(strict));
}

// Decoding `input` in the strict profile fails on `field` having the wrong
// wire type, while the preserving profile keeps the field as unknown bytes.
template <class M>
void expect_wrong_wire_type(std::string_view input, std::string_view field) {
  const std::string raw = bytes(input);
  auto strict = M::decode(raw, kStrict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, kova_wire::DecodeErrorKind::WrongWireType);
  EXPECT_EQ(strict.error().message, M::kFullName);
  EXPECT_EQ(strict.error().field, field);
  const M kept = decoded<M>(raw, kPreserving);
  EXPECT_EQ(hex(kept.unknown_fields()), hex(raw));
}

// Input from a peer in a form that is not the canonical one reads as `m` in
// both profiles and is written back as `canonical`.
template <class M>
void expect_reads_as(std::string_view input, const M& m, std::string_view canonical) {
  for (auto p : kProfiles) {
    SCOPED_TRACE(profile_name(p));
    M got = decoded<M>(bytes(input), p);
    EXPECT_TRUE(got == m) << "decoded:\n" << got.to_text() << "expected:\n" << m.to_text();
    EXPECT_EQ(hex(got.encode(p)), canonical_hex(canonical));
  }
}

// A field the message does not know survives the preserving profile,
// written back after the known fields, and is dropped by the strict one.
template <class M>
void expect_unknown_kept(std::string_view input, std::string_view preserved, std::string_view strict) {
  M kept = decoded<M>(bytes(input), kPreserving);
  EXPECT_EQ(hex(kept.encode(kPreserving)), canonical_hex(preserved));
  M dropped = decoded<M>(bytes(input), kStrict);
  EXPECT_TRUE(dropped.unknown_fields().empty());
  EXPECT_EQ(hex(dropped.encode(kStrict)), canonical_hex(strict));
  EXPECT_FALSE(kept == dropped);
}

// A new message of each type encodes to nothing, and nothing decodes to it.
template <class M>
void expect_default_empty() {
  SCOPED_TRACE(M::kFullName);
  expect_wire(M{}, "");
  EXPECT_TRUE(decoded<M>("", kPreserving) == M::default_instance());
}
template <class... M>
void expect_defaults_empty() {
  (expect_default_empty<M>(), ...);
}

}  // namespace kova_test
