// Arbitrary chunk records against a plan read from the input's first bytes:
// a record that counts lists only indices below the file's chunk count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "kova_session/files/transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  file_size >>= data[8] & 63;
  std::uint32_t planned = 0;
  std::memcpy(&planned, data + 9, 4);
  const std::uint64_t chunk = kova_session::transfer::effective_chunk_size(planned);
  const std::span<const std::uint8_t> record(data + 13, size - 13);
  auto parsed = kova_session::transfer::parse_chunk_record(record, file_size, 1, chunk);
  if (parsed) {
    const std::uint64_t count = kova_session::transfer::chunk_count(file_size, chunk);
    if (!parsed->chunks.empty() && *parsed->chunks.rbegin() >= count) std::abort();
    if (parsed->chunks.size() > record.size() / 4) std::abort();
  }
  return 0;
}
