// The envelope pre-check over arbitrary bytes, for each lowest payload field
// number in use; a pass must name an arm in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_session/control/control_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::uint32_t lowest : {1u, 2u, 10u}) {
    auto scan = kova_session::check_envelope(bytes, lowest);
    if (scan && scan->seen && (scan->field < lowest || scan->field > kova_session::kMaxPayloadField)) std::abort();
  }
  return 0;
}
