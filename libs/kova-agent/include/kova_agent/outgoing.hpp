// How agent components hand messages to the writer task.
//
// The outgoing queue holds 64 messages. The loop and every capture or audio
// thread offer without waiting and drop on a full or closed queue; request
// workers outside the runtime block until there is room. Either way a message
// is checked against the link's frame limit before it is queued, so one
// oversize message never ends the writer (and with it the link). On the
// agent's link a message offered while the writer is idle and nothing is
// queued is written by the sender itself (see OutgoingSender).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "kova_agent/ipc_types.hpp"

namespace kova_agent {

// Frames may be this long once the service has accepted the agent.
inline constexpr std::size_t kFrameLimitAfterAuth = 67'174'400;
inline constexpr std::size_t kFrameLimitBeforeAuth = 1'048'576;
inline constexpr std::size_t kOutgoingCapacity = 64;
inline constexpr std::size_t kIncomingCapacity = 256;

// The variant's name, for log lines.
std::string_view message_name(const AgentMessage& message);

// Makes `message` fit a frame of `limit` bytes: a `TaskResult` too large is
// turned into its failure "result too large for the link ({} bytes)"; any
// other message too large is refused (false, with a warning naming it).
bool fit_for_link(AgentMessage& message, std::size_t limit = kFrameLimitAfterAuth);

// The outgoing queue, its sender with the writer's direct path, and what the
// writer task needs of that path (writer_task attaches it to its socket).
struct Outgoing {
  OutgoingSender sender;
  kova_rt::mpsc::Receiver<OutgoingItem> receiver;
  std::shared_ptr<DirectWrite> direct;
};
Outgoing make_outgoing();

// Offers `message` without waiting; drops it with a warning when the queue is
// full or closed.
void send_to_service(OutgoingSender& out, AgentMessage message);

// For threads outside the runtime: waits until there is room, or drops the
// message silently when the queue is closed.
void send_blocking(OutgoingSender& out, AgentMessage message);

}  // namespace kova_agent
