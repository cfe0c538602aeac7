#include "kova_session/streams/stream_writer.hpp"

#include <string>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_open.hpp"

namespace kova_session {

boost::asio::awaitable<std::expected<std::unique_ptr<ControlSend>, ErrorKind>> run_av_stream_writer(
    SessionLink& link, const kova::v1::StreamOpen& header, std::int32_t priority, bool yielding) {
  // The header is framed first: an oversized one opens no stream at all.
  auto frame = encode_frame(header, kMaxStreamOpen);
  if (!frame) co_return std::unexpected(ErrorKind::protocol(frame.error().message()));
  auto stream = co_await link.open_uni(priority);
  if (!stream) co_return std::unexpected(ErrorKind::link(to_string(stream.error())));
  if (yielding) (*stream)->set_yielding(std::nullopt);
  auto written = co_await write_all(**stream, frame_bytes(*frame));
  if (!written) co_return std::unexpected(ErrorKind::link(to_string(written.error())));
  co_return std::move(*stream);
}

boost::asio::awaitable<void> run_cursor_stream(std::shared_ptr<SessionLink> link,
                                               kova_rt::mpsc::Receiver<host_event::CursorShape> shapes) {
  // Whatever ends the task drops the queue with it, so the session sees the
  // queue closed at its next shape.
  if (!link) co_return;
  kova::v1::StreamOpen header;
  header.set_kind(kova::v1::StreamKind::STREAM_KIND_CURSOR);
  auto stream = co_await run_av_stream_writer(*link, header, kCursorStreamPriority);
  if (!stream) co_return;
  for (;;) {
    auto next = co_await shapes.recv();
    if (!next) co_return;  // closed and drained
    auto frame = encode_frame(next->shape, kMaxCursorShape);
    if (!frame) co_return;
    auto written = co_await write_all(**stream, frame_bytes(*frame));
    if (!written) co_return;
    auto flushed = co_await (*stream)->flush();
    if (!flushed) co_return;
  }
}

}  // namespace kova_session
