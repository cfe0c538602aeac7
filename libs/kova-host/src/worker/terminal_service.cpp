/*
 * Opens a terminal through a worker client and bridges its pipes and channels to the ones a
 * session uses. open_terminal makes four channels and starts four detached tasks, for output,
 * input, commands and the exit, and moves into each task the ends it works on, so the tasks share
 * nothing. A task ends when its source runs out, and the two byte pumps also end when the far side
 * stops taking data. Output passes through a bounded queue, so a slow session holds back the
 * reading of the pipe, while the other three channels are unbounded.
 */
#include <boost/asio/this_coro.hpp>

#include "kova/v1/terminal.kova.hpp"
#include "kova_host/worker/client.hpp"
#include "kova_rt/task.hpp"

namespace kova_host::worker {

namespace {

namespace asio = boost::asio;
using Chunk = std::vector<std::uint8_t>;

// Room of the session's output queue, in chunks.
constexpr std::size_t kOutputChunks = 64;

asio::awaitable<void> pump_output(PipeReader output, kova_rt::mpsc::Sender<Chunk> to_session) {
  std::vector<std::uint8_t> buf(kTerminalInputChunk);
  for (;;) {
    const std::size_t n = co_await output.read_some(buf);
    // Returning destroys to_session, which is how the session's receiver learns that no more
    // output comes.
    if (n == 0) co_return;
    Chunk chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // Waits while the queue is full, and the pipe isn't read meanwhile; false ends the pump, as
    // nobody takes the output any more.
    if (!co_await to_session.send(std::move(chunk))) co_return;
  }
}

asio::awaitable<void> pump_input(kova_rt::mpsc::Receiver<Chunk> from_session, PipeWriter input) {
  for (;;) {
    auto chunk = co_await from_session.recv();
    if (!chunk) co_return;  // dropping the pipe's writer ends the terminal's input
    if (!co_await input.write_all(*chunk)) co_return;
  }
}

// Commands other than a resize or a close are skipped. The try_send results are dropped, so a
// control message that can't be queued is lost without ending the loop.
asio::awaitable<void> pump_commands(kova_rt::mpsc::Receiver<kova::v1::TerminalCommand> from_session,
                                    kova_rt::mpsc::Sender<TerminalControl> control) {
  for (;;) {
    auto command = co_await from_session.recv();
    if (!command) co_return;
    if (command->has_resize()) {
      (void)control.try_send(TerminalResize{command->resize().rows(), command->resize().cols()});
    } else if (command->has_close()) {
      (void)control.try_send(TerminalCloseInput{});
    }
  }
}

asio::awaitable<void> pump_exit(kova_rt::mpsc::Receiver<TerminalExit> exit,
                                kova_rt::mpsc::Sender<kova_session::TerminalNotice> notices) {
  // Takes at most one value. If the channel closes without one, the notices sender goes away with
  // no TerminalExited sent.
  auto ended = co_await exit.recv();
  if (ended) (void)notices.try_send(kova_session::TerminalExited{ended->status});
}

class SessionWorkerLink final : public kova_session::WorkerLink {
 public:
  explicit SessionWorkerLink(std::shared_ptr<WorkerClient> worker) : worker_(std::move(worker)) {}

  asio::awaitable<std::expected<kova_session::OpenedTerminal, HostError>> open_terminal(
      std::uint32_t terminal, kova::v1::TerminalOpen request) override {
    auto handle = co_await worker_->open_terminal(terminal, std::move(request));
    // No channel or task exists yet, so a refusal needs no clean-up here.
    if (!handle) co_return std::unexpected(handle.error());
    auto [out_tx, out_rx] = kova_rt::mpsc::channel<Chunk>(kOutputChunks);
    auto [in_tx, in_rx] = kova_rt::mpsc::unbounded_channel<Chunk>();
    auto [cmd_tx, cmd_rx] = kova_rt::mpsc::unbounded_channel<kova::v1::TerminalCommand>();
    auto [note_tx, note_rx] = kova_rt::mpsc::unbounded_channel<kova_session::TerminalNotice>();
    auto ex = co_await asio::this_coro::executor;
    // Nobody joins the four tasks; their lifetime hangs on the channel ends moved into them. When
    // the session drops its OpenedTerminal, the input and command pumps end at their next recv and
    // the output pump at its next send.
    kova_rt::spawn(ex, pump_output(std::move(handle->output), std::move(out_tx)), "terminal-output").detach();
    kova_rt::spawn(ex, pump_input(std::move(in_rx), std::move(handle->input)), "terminal-input").detach();
    kova_rt::spawn(ex, pump_commands(std::move(cmd_rx), std::move(handle->control)), "terminal-commands").detach();
    kova_rt::spawn(ex, pump_exit(std::move(handle->exit), std::move(note_tx)), "terminal-exit").detach();
    co_return kova_session::OpenedTerminal{std::move(out_rx), std::move(in_tx), std::move(cmd_tx), std::move(note_rx)};
  }

 private:
  std::shared_ptr<WorkerClient> worker_;
};

}  // namespace

std::shared_ptr<kova_session::WorkerLink> session_worker_link(std::shared_ptr<WorkerClient> worker) {
  return std::make_shared<SessionWorkerLink>(std::move(worker));
}

}  // namespace kova_host::worker
