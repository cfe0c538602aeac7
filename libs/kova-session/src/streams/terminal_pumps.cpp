/*
 * Carries a terminal's bytes between a viewer's stream and in-process channels, one coroutine for
 * each direction. Either ends quietly when its source ends or its destination fails.
 */
#include "kova_session/streams/terminal_pumps.hpp"

#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/tunnel.hpp"

namespace kova_session {

boost::asio::awaitable<void> run_terminal_input_pump(std::unique_ptr<ControlRecv> viewer,
                                                     std::shared_ptr<TerminalInput> input) {
  if (!viewer || !input) co_return;
  std::vector<std::uint8_t> buffer(kPumpBufferSize);
  for (;;) {
    auto n = co_await viewer->read(buffer);
    if (!n || *n == 0) co_return;
    TerminalChunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    // Held until the send completes, so pumps sharing this input queue their chunks one at a time.
    auto guard = co_await input->lock.lock();
    auto sent = co_await input->sender.send(std::move(chunk));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> run_terminal_output_pump(std::unique_ptr<ControlSend> viewer, Bytes replay,
                                                      kova_rt::mpsc::Receiver<TerminalChunk> output) {
  if (!viewer) co_return;
  auto replayed = co_await write_all(*viewer, replay);
  if (!replayed) co_return;
  // The coroutine would otherwise keep the replay for as long as the terminal runs.
  replay = {};
  for (;;) {
    auto chunk = co_await output.recv();
    // Only this way out reaches finish; a failed write or flush returns without it.
    if (!chunk) break;  // closed and drained
    auto written = co_await write_all(*viewer, *chunk);
    if (!written) co_return;
    auto flushed = co_await viewer->flush();
    if (!flushed) co_return;
  }
  (void)co_await viewer->finish();
}

}  // namespace kova_session
