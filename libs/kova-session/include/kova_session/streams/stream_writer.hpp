// The streams the host opens towards the viewer. Each is one-way and starts
// with a StreamOpen frame saying what it carries; `run_av_stream_writer`
// opens it with its send priority and writes that header, and its caller
// writes the content. The cursor stream is one of them: one long-lived
// stream per session, one CursorShape frame per new shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/stream_open.kova.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/host/host_event.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

// Send priorities of the host's streams among the session's streams.
inline constexpr std::int32_t kCursorStreamPriority = -4;
inline constexpr std::int32_t kScreenUpdateStreamPriority = -5;
inline constexpr std::int32_t kBlobStreamPriority = -6;
inline constexpr std::int32_t kFileDataStreamPriority = -8;

// The largest CursorShape frame, inclusive.
inline constexpr std::size_t kMaxCursorShape = 1'048'576;
// Shapes waiting for the cursor stream; a shape offered to a full queue is
// dropped.
inline constexpr std::size_t kCursorQueue = 32;

// Opens a stream towards the viewer with `priority` and writes `header` as
// its first frame; a `yielding` stream yields to the media from its header
// on (ControlSend::set_yielding, without an unsent limit). Errors: Link with
// the link's text (open or write), or Protocol with the frame-too-large text
// for a header above 65,536 bytes (then no stream is opened). The caller
// owns the stream: it writes the content and finishes it, or drops it to
// abandon it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<ControlSend>, ErrorKind>> run_av_stream_writer(
    SessionLink& link, const kova::v1::StreamOpen& header, std::int32_t priority, bool yielding = false);

// The cursor stream: opens it, then writes each shape of `shapes` as one
// frame and flushes. Ends, reporting nothing, when the queue closes, a shape
// is above 1 MiB, or the link fails; the session sees the queue closed and
// starts a new stream with the next shape.
boost::asio::awaitable<void> run_cursor_stream(std::shared_ptr<SessionLink> link,
                                               kova_rt::mpsc::Receiver<host_event::CursorShape> shapes);

}  // namespace kova_session
