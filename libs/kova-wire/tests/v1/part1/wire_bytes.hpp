// Helpers shared by the kova.v1 schema tests: bytes written as hexadecimal
// text, and the checks most cases share (exact bytes in both profiles, and
// non-canonical input that must read back as a given message).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "kova_wire/message.hpp"

namespace kova_v1_test {

using kova_wire::Profile;

inline constexpr Profile kProfiles[] = {Profile::Preserving, Profile::Strict};

inline const char* profile_name(Profile p) { return p == Profile::Strict ? "strict" : "preserving"; }

// "08 FF 01" gives those three bytes; blanks are optional.
inline std::string hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit '" << c << "'";
    return 0;
  };
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in \"" << text << "\"";
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Decodes `bytes` as M; a failure fails the test and gives a default M.
template <class M>
M decode(std::string_view bytes, Profile profile) {
  auto r = M::decode(bytes, profile);
  EXPECT_TRUE(r.has_value()) << profile_name(profile) << ": " << (r ? std::string() : r.error().text());
  return r ? *std::move(r) : M{};
}

// `m` encodes to exactly `expected_hex` in both profiles, and those bytes
// decode back to a message equal to `m` in both.
template <class M>
void expect_wire(const M& m, std::string_view expected_hex) {
  const std::string expected = hex(expected_hex);
  for (Profile p : kProfiles) {
    SCOPED_TRACE(profile_name(p));
    EXPECT_EQ(to_hex(m.encode(p)), to_hex(expected));
    M back = decode<M>(expected, p);
    EXPECT_TRUE(back == m) << "decoded:\n" << back.to_text() << "expected:\n" << m.to_text();
  }
}

// Input from a peer in a form that is not the canonical one reads as `m` in
// both profiles and is written back as `canonical_hex`.
template <class M>
void expect_reads_as(std::string_view input_hex, const M& m, std::string_view canonical_hex) {
  for (Profile p : kProfiles) {
    SCOPED_TRACE(profile_name(p));
    M got = decode<M>(hex(input_hex), p);
    EXPECT_TRUE(got == m) << "decoded:\n" << got.to_text() << "expected:\n" << m.to_text();
    EXPECT_EQ(to_hex(got.encode(p)), to_hex(hex(canonical_hex)));
  }
}

// A field the message does not know survives the preserving profile,
// written back after the known fields, and is dropped by the strict one.
template <class M>
void expect_unknown_kept(std::string_view input_hex, std::string_view preserved_hex, std::string_view strict_hex) {
  M kept = decode<M>(hex(input_hex), Profile::Preserving);
  EXPECT_EQ(to_hex(kept.encode(Profile::Preserving)), to_hex(hex(preserved_hex)));
  M dropped = decode<M>(hex(input_hex), Profile::Strict);
  EXPECT_TRUE(dropped.unknown_fields().empty());
  EXPECT_EQ(to_hex(dropped.encode(Profile::Strict)), to_hex(hex(strict_hex)));
  EXPECT_FALSE(kept == dropped);
}

// A new message of each type encodes to nothing, and nothing decodes to it.
template <class M>
void expect_default_empty() {
  SCOPED_TRACE(M::kFullName);
  expect_wire(M{}, "");
  EXPECT_TRUE(decode<M>("", Profile::Preserving) == M::default_instance());
}
template <class... M>
void expect_defaults_empty() {
  (expect_default_empty<M>(), ...);
}

}  // namespace kova_v1_test
