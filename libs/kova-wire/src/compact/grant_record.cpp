#include "kova_wire/compact/grant_record.hpp"

namespace kova_wire::compact {

Bytes encode_grant_records(std::span<const GrantRecord> records) {
  // The list is the top-level value: its length column has one entry, then
  // the record columns hold one entry per record.
  Bytes out;
  const std::uint64_t count = records.size();
  column::write_length_column(out, std::span<const std::uint64_t>(&count, 1));
  ColumnSet<GrantRecord> set;
  for (const GrantRecord& record : records) set.add(record);
  set.write(out);
  return out;
}

std::expected<std::vector<GrantRecord>, DecodeError> decode_grant_records(std::span<const std::uint8_t> bytes) {
  return decode<std::vector<GrantRecord>>(bytes);
}

}  // namespace kova_wire::compact
