// The reading side of the frame codec fed bytes in pieces of sizes the input
// chooses: headers are checked before anything is reserved, frames come out
// whole, and an end of input inside a frame is told apart from a clean end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kova_host/ipc/codec.hpp"

using kova_host::ipc::codec::detail::ReadState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit (small limits reach the oversize path often)
  // and the piece size of every read.
  const std::uint32_t limit = data[0] & 0x80 ? 1u << (data[0] % 24) : (data[0] & 0x7F) * 3u;
  const std::size_t piece = (data[1] & 0x3F) + 1;
  data += 2;
  size -= 2;
  ReadState state(limit);
  std::size_t at = 0;
  std::size_t handed_out = 0;
  for (;;) {
    state.release();
    auto frame = state.cut();
    if (!frame) return 0;  // oversize: the link ends
    if (*frame) {
      if ((*frame)->size() > limit) std::abort();
      handed_out += 4 + (*frame)->size();
      if (handed_out > at) std::abort();
      continue;
    }
    if (at == size) return 0;  // end of input
    auto room = state.spare();
    if (room.empty()) std::abort();
    const std::size_t n = std::min({room.size(), piece, size - at});
    std::memcpy(room.data(), data + at, n);
    state.filled(n);
    at += n;
    // Nothing beyond an admitted header's own payload is ever reserved: the
    // buffer holds at most that payload and one further read.
    constexpr std::size_t kRead = kova_host::ipc::codec::kBufferSize;
    if (state.capacity() > std::max<std::size_t>(2 * kRead, std::size_t{limit} + 2 * kRead)) std::abort();
  }
}
