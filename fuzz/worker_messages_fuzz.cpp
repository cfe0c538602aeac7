// Frames of the worker link as the daemon reads them (the worker's reply,
// terminal frames) and as a worker reads them (the opening): the first byte
// picks the message, the rest is one frame's payload. Any payload must decode
// or be refused without a crash; a value that decodes must encode to bytes
// that decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_wire/compact/worker.hpp"

using namespace kova_wire::compact::worker;

namespace {

template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> payload, Decode decode, Encode encode) {
  const auto value = decode(payload);
  if (!value) return;
  std::vector<std::uint8_t> bytes;
  encode(bytes, *value);
  const auto again = decode(bytes);
  if (!again) std::abort();
  std::vector<std::uint8_t> bytes_again;
  encode(bytes_again, *again);
  if (bytes_again != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: round_trip(payload, decode_worker_open_reply, encode_worker_open_reply_into); break;
    case 1: round_trip(payload, decode_terminal_frame, encode_terminal_frame_into); break;
    default: round_trip(payload, decode_worker_open, encode_worker_open_into); break;
  }
  return 0;
}
