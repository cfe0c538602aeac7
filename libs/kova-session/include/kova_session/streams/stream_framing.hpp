// Length-delimited frames on the session's streams: a varint length (the
// protobuf length delimiter), then that many bytes of one kova.v1 message.
// The writers build each frame in one buffer sized in advance and hand it to
// the stream with as few writes as the stream accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/expected.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_wire {
class Message;
}

namespace kova_session {

// The frame of `message`: its length as a varint, then its encoding (the
// preserving profile). FrameTooLarge when the encoding exceeds `limit`.
[[nodiscard]] std::expected<std::string, StreamCodecError> encode_frame(const kova_wire::Message& message,
                                                                        std::size_t limit);

inline std::span<const std::uint8_t> frame_bytes(std::string_view frame) {
  return {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()};
}

// Writes all of `bytes`, going on after short writes. A write that takes no
// bytes fails with WriteZero; nothing is flushed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, LinkFailure>> write_all(ControlSend& stream,
                                                                                 std::span<const std::uint8_t> bytes);

}  // namespace kova_session
