// Arbitrary chunk records against a plan read from the input's first bytes:
// a record that counts lists only indices below the file's chunk count. The
// identity asked for is the one the record carries (when it is long enough),
// so the fuzzer reaches the indices without guessing a digest.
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
  kova_session::transfer::RecordIdentity identity{};
  constexpr std::size_t kIdentityAt = kova_session::transfer::kRecordHeaderSize - identity.size();
  if (record.size() >= kova_session::transfer::kRecordHeaderSize) {
    std::memcpy(identity.data(), record.data() + kIdentityAt, identity.size());
  }
  auto chunks = kova_session::transfer::parse_chunk_record(record, file_size, 1, chunk, identity);
  if (chunks) {
    const std::uint64_t count = kova_session::transfer::chunk_count(file_size, chunk);
    if (!chunks->empty() && *chunks->rbegin() >= count) std::abort();
    if (chunks->size() > record.size() / 4) std::abort();
  }
  return 0;
}
