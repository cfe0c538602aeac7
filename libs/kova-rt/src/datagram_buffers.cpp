#include "kova_rt/datagram_buffers.hpp"

namespace kova_rt {
namespace {

// Enough for a burst of a frame's shards in flight on one thread.
constexpr std::size_t kKeptBuffers = 256;
// The largest UDP payload: anything larger is not a datagram's buffer.
constexpr std::size_t kLargestKept = 65'535;

thread_local std::vector<std::vector<std::uint8_t>> tls_spare_datagrams;

}  // namespace

std::vector<std::uint8_t> take_datagram_buffer(std::size_t capacity) {
  auto& spare = tls_spare_datagrams;
  std::vector<std::uint8_t> out;
  if (!spare.empty()) {
    out = std::move(spare.back());
    spare.pop_back();
  }
  out.reserve(capacity);
  return out;
}

void recycle_datagram_buffer(std::vector<std::uint8_t>&& buffer) {
  auto& spare = tls_spare_datagrams;
  if (buffer.capacity() == 0 || buffer.capacity() > kLargestKept || spare.size() >= kKeptBuffers) {
    std::vector<std::uint8_t>().swap(buffer);
    return;
  }
  buffer.clear();
  spare.push_back(std::move(buffer));
}

}  // namespace kova_rt
