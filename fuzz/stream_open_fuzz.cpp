// Arbitrary bytes on a viewer's new stream, handed out in arbitrary read
// sizes, into the stream-header reader: it accepts or refuses with one of
// its fixed texts, and never takes a byte past the header it accepts.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kova_session/streams/stream_open.hpp"
#include "kova_test/fake_streams.hpp"

namespace {

bool known_refusal(std::string_view text) {
  for (std::string_view fixed : {"stream ended before its header", "malformed varint", "stream ended inside a frame",
                                 "more than one payload arm in one envelope"}) {
    if (text == fixed) return true;
  }
  return text.starts_with("frame of ") || text.starts_with("malformed protobuf framing: ") ||
         text.starts_with("failed to decode Protobuf message: ");
}

}  // namespace

// Input: a count n (low 4 bits of the first byte; bit 4 ends the stream with
// a failure instead of a clean end), n read sizes, then the stream's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = data[0] & 0x0f;
  const bool fails = (data[0] & 0x10) != 0;
  if (size < 1 + n) return 0;
  kova_test::ScriptedRecv recv(std::vector<std::uint8_t>(data + 1 + n, data + size));
  recv.read_sizes.assign(data + 1, data + 1 + n);
  if (fails) recv.error_at_end = kova_session::LinkFailure::StreamReset;

  boost::asio::io_context ctx;
  std::optional<std::expected<kova::v1::StreamOpen, kova_session::ErrorKind>> result;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> { result = co_await kova_session::read_stream_open(recv); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  if (!result) __builtin_trap();  // the reader never waits on a scripted stream
  if (!*result) {
    if (result->error().variant() != kova_session::ErrorKind::Variant::Protocol) __builtin_trap();
    if (!known_refusal(result->error().text())) __builtin_trap();
    return 0;
  }
  // Accepted: exactly the prefix and the frame were taken.
  const auto& bytes = recv.bytes;
  std::uint64_t length = 0;
  std::size_t prefix = 0;
  for (; prefix < 5 && prefix < bytes.size(); ++prefix) {
    length |= static_cast<std::uint64_t>(bytes[prefix] & 0x7f) << (7 * prefix);
    if ((bytes[prefix] & 0x80) == 0) break;
  }
  if (length > kova_session::kMaxStreamOpen || recv.pos != prefix + 1 + length) __builtin_trap();
  return 0;
}
