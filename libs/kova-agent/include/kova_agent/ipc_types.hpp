// The IPC messages as the agent names them.
//
// Both programs build the messages from one shared definition; the agent
// dispatches the service's messages by their type, as the daemon's router
// does with the agent's, and refers to the records it needs through these
// names.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "kova_rt/mpsc.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_agent {

using kova_wire::compact::Bytes;
using AgentMessage = kova_wire::compact::ipc::AgentMessage;
using ServiceMessage = kova_wire::compact::ipc::ServiceMessage;
using ChildKind = kova_wire::compact::ipc::ChildKind;
using ConsoleSession = kova_wire::compact::ipc::ConsoleSession;
using StreamConfig = kova_wire::compact::ipc::StreamConfig;
using StreamStarted = kova_wire::compact::ipc::StreamStarted;
using AgentTask = kova_wire::compact::ipc::AgentRequest;
using ScreenControlKind = kova_wire::compact::ipc::ScreenControlKind;
using TaskResult = kova_wire::compact::ipc::TaskResult;

struct DirectWrite;

// The rest of a frame a sender began writing itself, from `from` on.
struct OutgoingFrame {
  Bytes bytes;
  std::size_t from = 0;
};
// What the writer of the agent's link is given: a message, or such a rest.
using OutgoingItem = std::variant<AgentMessage, OutgoingFrame>;

// The sending side of the outgoing queue (64 messages, drained by the writer).
//
// On the agent's link (make_outgoing), while nothing is queued and the writer
// is not in the middle of a frame, a sender writes its message to the socket
// itself, on its own thread, long byte strings straight from the message;
// what the socket does not take at once goes to the writer, ahead of anything
// queued later. A sender made from a bare message queue (tests) only queues.
class OutgoingSender {
 public:
  using Queue = kova_rt::mpsc::Sender<AgentMessage>;
  using FrameQueue = kova_rt::mpsc::Sender<OutgoingItem>;

  OutgoingSender(Queue queue) : messages_(std::move(queue)) {}  // NOLINT: a bare queue converts
  OutgoingSender(FrameQueue frames, std::shared_ptr<DirectWrite> direct)
      : frames_(std::move(frames)), direct_(std::move(direct)) {}

  // As the queue's operations; a message written directly counts as queued.
  [[nodiscard]] std::expected<void, kova_rt::TrySendError> try_send(AgentMessage&& message);
  boost::asio::awaitable<std::expected<void, kova_rt::SendError<AgentMessage>>> send(AgentMessage message);
  [[nodiscard]] std::expected<void, kova_rt::SendError<AgentMessage>> blocking_send(AgentMessage message);

  bool is_closed() const { return direct_ ? frames_->is_closed() : messages_->is_closed(); }
  // The 64 places (the direct path keeps one more for itself).
  std::size_t capacity() const { return direct_ ? frames_->capacity() - 1 : messages_->capacity(); }
  // Messages queued and not yet taken by the writer (a snapshot).
  std::size_t queued() const { return direct_ ? frames_->queued() : messages_->queued(); }

 private:
  std::optional<Queue> messages_;
  std::optional<FrameQueue> frames_;
  std::shared_ptr<DirectWrite> direct_;
};

}  // namespace kova_agent
