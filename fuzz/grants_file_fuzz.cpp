// grants.bin as the daemon reads it back (byte 0 even), and a grant's
// permissions message on its own (byte 0 odd). Whatever is read writes back
// to bytes that read as the same grants or permissions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_trust/records/grants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace grants = kova_trust::grants;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto read = grants::decode_grants_file(rest);
    if (!read) return 0;
    const auto again = grants::decode_grants_file(grants::encode_grants_file(*read));
    if (!again || *again != *read) std::abort();
  } else {
    const auto read = grants::decode_permissions(rest);
    if (!read) return 0;
    const auto blob = grants::encode_permissions(*read);
    const auto again = grants::decode_permissions(blob);
    if (!again || *again != *read || blob.size() > 22) std::abort();
  }
  return 0;
}
