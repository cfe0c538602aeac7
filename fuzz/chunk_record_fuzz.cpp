// Arbitrary chunk records against a plan read from the input's first bytes:
// a record that counts lists only indices below the file's chunk count. The
// record's last 64 bytes stand for the content file beside it too: it binds
// the record only to the key whose digest it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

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
    const std::vector<std::uint8_t> key = {1, 2, 3};
    const std::size_t n = std::min<std::size_t>(record.size(), kova_session::transfer::kContentFileSize);
    const std::optional<std::vector<std::uint8_t>> content(std::vector<std::uint8_t>(record.end() - n, record.end()));
    const bool same = kova_session::transfer::same_content(*parsed, parsed->transfer, {}, key, content);
    if (same && n != kova_session::transfer::kContentFileSize) std::abort();
    if (kova_session::transfer::same_content(*parsed, parsed->transfer, {}, {}, content)) std::abort();
  }
  return 0;
}
