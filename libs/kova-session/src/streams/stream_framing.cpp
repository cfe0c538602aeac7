/*
 * Turns a message into a length-prefixed frame and pushes bytes into a stream until all are taken.
 */
#include "kova_session/streams/stream_framing.hpp"

#include "kova_wire/message.hpp"

namespace kova_session {

std::expected<std::string, StreamCodecError> encode_frame(const kova_wire::Message& message, std::size_t limit) {
  const std::size_t n = message.encoded_size(kova_wire::Profile::Preserving);
  // The limit covers the message without its prefix; n equal to limit still passes.
  if (n > limit) return std::unexpected(StreamCodecError::too_large(n, limit));
  std::string frame;
  frame.reserve(n + kMaxPrefixBytes);
  put_varint(frame, n);
  message.encode_to(frame, kova_wire::Profile::Preserving);
  return frame;
}

boost::asio::awaitable<std::expected<void, LinkFailure>> write_all(ControlSend& stream,
                                                                   std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream.write(bytes);
    if (!n) co_return std::unexpected(n.error());
    // Zero bytes taken would leave the span unchanged and repeat this loop forever, so it counts
    // as a failure.
    if (*n == 0) co_return std::unexpected(LinkFailure::WriteZero);
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  co_return std::expected<void, LinkFailure>{};
}

}  // namespace kova_session
