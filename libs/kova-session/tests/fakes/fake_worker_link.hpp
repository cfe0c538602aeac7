// A user's worker whose terminals are plain queues: each open hands the
// test the far side (write output and notices, read input and commands).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kova_session/host/desktop_records.hpp"
#include "kova_session/kept/kept_registry.hpp"

namespace kova_session::testing {

// The far side of one terminal.
struct FakeTerminal {
  std::uint32_t id = 0;
  kova::v1::TerminalOpen request;
  std::optional<kova_rt::mpsc::Sender<TerminalChunk>> output;
  kova_rt::mpsc::Receiver<TerminalChunk> input;
  kova_rt::mpsc::Receiver<kova::v1::TerminalCommand> commands;
  std::optional<kova_rt::mpsc::Sender<TerminalNotice>> notices;
};

// A terminal made directly, without a service: the opened side and the far side.
inline std::pair<OpenedTerminal, FakeTerminal> make_fake_terminal(std::uint32_t id) {
  auto [out_tx, out_rx] = kova_rt::mpsc::unbounded_channel<TerminalChunk>();
  auto [in_tx, in_rx] = kova_rt::mpsc::unbounded_channel<TerminalChunk>();
  auto [cmd_tx, cmd_rx] = kova_rt::mpsc::unbounded_channel<kova::v1::TerminalCommand>();
  auto [ev_tx, ev_rx] = kova_rt::mpsc::unbounded_channel<TerminalNotice>();
  OpenedTerminal opened{std::move(out_rx), std::move(in_tx), std::move(cmd_tx), std::move(ev_rx)};
  FakeTerminal far{id, {}, std::move(out_tx), std::move(in_rx), std::move(cmd_rx), std::move(ev_tx)};
  return {std::move(opened), std::move(far)};
}

class FakeWorkerLink final : public WorkerLink {
 public:
  // When set, every open fails with it.
  std::optional<HostError> fail;
  std::vector<FakeTerminal> opened;

  boost::asio::awaitable<std::expected<OpenedTerminal, HostError>> open_terminal(
      std::uint32_t terminal, kova::v1::TerminalOpen request) override {
    co_return open_now(terminal, std::move(request));
  }

 private:
  std::expected<OpenedTerminal, HostError> open_now(std::uint32_t terminal, kova::v1::TerminalOpen request) {
    if (fail) return std::unexpected(*fail);
    auto [near, far] = make_fake_terminal(terminal);
    far.request = std::move(request);
    opened.push_back(std::move(far));
    return std::move(near);
  }
};

}  // namespace kova_session::testing
