// The one writer of a files stream's send half.
#include <utility>

#include "kova_session/files/files_task.hpp"
#include "kova_session/streams/stream_framing.hpp"

namespace kova_session::codec {

// Sends responses one at a time, in queue order. Every way out of the loop, a failure included,
// still finishes the stream.
boost::asio::awaitable<void> run_response_writer(std::unique_ptr<ControlSend> send,
                                                 transfer::ResponseReceiver responses, std::uint64_t limit) {
  for (;;) {
    auto item = co_await responses.recv();
    if (!item) break;
    auto frame = encode_frame(*item, static_cast<std::size_t>(limit));
    // One response that fails to encode under the limit ends the writer, so those queued behind it
    // go unsent.
    if (!frame) break;
    auto written = co_await write_all(*send, frame_bytes(*frame));
    if (!written) break;
    auto flushed = co_await send->flush();
    if (!flushed) break;
  }
  (void)co_await send->finish();
}

}  // namespace kova_session::codec
