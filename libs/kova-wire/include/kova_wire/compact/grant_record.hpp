// The record of the device grants file, in the compact encoding.
//
// `grants.bin` holds exactly one value: a list of GrantRecord, with no header,
// magic or version in front of it. The trust store (kova_trust::grants) owns
// what the fields mean; this codec fixes only their order and types, which
// binds the file format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_wire::compact {

struct GrantRecord {
  Bytes key;                                    // the viewer's key bytes
  std::optional<std::string> detail;            // kept unchanged
  std::string name;                             // kept unchanged
  Bytes permissions;                            // a kova.v1 Permissions message, protocol buffers
  std::optional<std::uint32_t> user;            // OS user the grant is limited to
  std::uint64_t created_unix_s = 0;
  std::optional<std::uint64_t> expires_unix_s;  // absent: never expires

  bool operator==(const GrantRecord&) const = default;
};
KOVA_COMPACT_RECORD(GrantRecord, key, detail, name, permissions, user, created_unix_s, expires_unix_s)

// The file's bytes for `records`, in list order.
[[nodiscard]] Bytes encode_grant_records(std::span<const GrantRecord> records);

// The list held by a file's bytes; any malformation (including bytes left
// over after the list) rejects the whole file.
[[nodiscard]] std::expected<std::vector<GrantRecord>, DecodeError> decode_grant_records(
    std::span<const std::uint8_t> bytes);

}  // namespace kova_wire::compact
