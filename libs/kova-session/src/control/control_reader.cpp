#include "kova_session/control/control_reader.hpp"

#include <vector>

#include "kova_session/control/control_frames.hpp"

namespace kova_session {

std::pair<ControlQueueSender, ControlQueueReceiver> make_control_queue() {
  return kova_rt::mpsc::channel<ControlItem>(kControlQueueCapacity);
}

namespace {

// The next item for the queue, or none at a clean end of stream. Reading and
// cutting stay apart from sending so that the coroutine has one send site.
boost::asio::awaitable<std::optional<ControlItem>> next_item(ControlRecv& stream, StreamFrameReader& reader,
                                                             std::vector<std::uint8_t>& chunk,
                                                             const FrameDecoder& decode) {
  while (true) {
    auto frame = reader.next_frame();
    if (!frame) co_return ControlItem(std::unexpected(ErrorKind::protocol(frame.error().message())));
    if (*frame) {
      ControlItem item = decode(**frame);
      if (!item) reader.set_failed();
      co_return item;
    }
    auto got = co_await stream.read(chunk);
    if (!got) co_return ControlItem(std::unexpected(ErrorKind::link(to_string(got.error()))));
    if (*got == 0) {
      if (reader.buffered() == 0) co_return std::nullopt;
      co_return ControlItem(std::unexpected(ErrorKind::protocol("stream ended inside a frame")));
    }
    reader.append(std::span<const std::uint8_t>(chunk).first(*got));
  }
}

}  // namespace

boost::asio::awaitable<void> run_control_reader(ControlRecv& stream, FrameDecoder decode, ControlQueueSender queue) {
  StreamFrameReader reader(kMaxControlFrame);
  std::vector<std::uint8_t> chunk(kControlReadChunk);
  bool more = true;
  while (more) {
    std::optional<ControlItem> item = co_await next_item(stream, reader, chunk, decode);
    // A clean end: dropping the last sender closes the queue.
    if (!item) break;
    more = item->has_value();
    // The consumer has gone away: nothing more to read for.
    if (!co_await queue.send(std::move(*item))) break;
  }
}

}  // namespace kova_session
