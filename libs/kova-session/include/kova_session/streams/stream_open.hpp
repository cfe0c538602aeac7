// The opening of a stream the viewer starts: before anything else, every
// typed stream carries one length-delimited StreamOpen saying what it is for.
// One small header task per incoming stream reads exactly that frame (and not
// a byte beyond it, so the stream's handler finds its own bytes intact) and
// hands the stream to the session with its header. A stream whose header
// cannot be read is closed with application error 1 and nothing else happens:
// the session and its other streams go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/stream_open.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

// The largest StreamOpen frame, inclusive.
inline constexpr std::size_t kMaxStreamOpen = 65'536;
// The application error code of a stream whose header is bad.
inline constexpr std::uint32_t kBadStreamHeaderCode = 1;

// A viewer stream with its decoded header; `send` is null for a one-way
// stream.
struct OpenedStream {
  kova::v1::StreamOpen header;
  std::unique_ptr<ControlRecv> recv;
  std::unique_ptr<ControlSend> send;
};

// Hands an opened stream to the session; false once the session is ending
// (the stream is then dropped).
using OpenedStreamPost = std::function<bool(OpenedStream)>;

// Reads the stream's StreamOpen: the length prefix one byte per read, then
// exactly the frame. Every failure is a Protocol error with one of the texts
// "stream ended before its header", "malformed varint", "frame of N bytes
// exceeds 65536", "stream ended inside a frame", the envelope check's text,
// or the decoder's.
[[nodiscard]] boost::asio::awaitable<std::expected<kova::v1::StreamOpen, ErrorKind>> read_stream_open(
    ControlRecv& recv);

// How long a stream the viewer opened may take to bring its whole header.
// QUIC shows a stream only with its first bytes, and a viewer writes the
// header before anything else, so this only ends streams left hanging.
inline constexpr kova_rt::Duration kStreamHeaderWait = std::chrono::seconds(10);

// The header task of a stream the viewer opened both ways. A header that
// has not arrived within `limit` fails the stream like a bad one.
boost::asio::awaitable<void> run_stream_header_task(std::unique_ptr<ControlRecv> recv,
                                                    std::unique_ptr<ControlSend> send, OpenedStreamPost post,
                                                    kova_rt::Clock& clock, kova_rt::Duration limit = kStreamHeaderWait);
// The header task of a one-way stream of the viewer.
boost::asio::awaitable<void> run_uni_stream_header_task(std::unique_ptr<ControlRecv> recv, OpenedStreamPost post,
                                                        kova_rt::Clock& clock,
                                                        kova_rt::Duration limit = kStreamHeaderWait);

}  // namespace kova_session
