// The IPC messages as the agent names them.
//
// Both programs build the messages from one shared definition; the agent
// reads the service's messages by their position (their tag), which is the
// wire format, and refers to the records it needs through these names.
#pragma once

#include "kova_rt/mpsc.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_host::agent {

using kova_wire::compact::Bytes;
using AgentMessage = kova_wire::compact::ipc::AgentMessage;
using ServiceMessage = kova_wire::compact::ipc::ServiceMessage;
using ChildKind = kova_wire::compact::ipc::ChildKind;
using ConsoleSession = kova_wire::compact::ipc::ConsoleSession;
using StreamConfig = kova_wire::compact::ipc::StreamConfig;
using AgentTask = kova_wire::compact::ipc::AgentRequest;
using ScreenControlKind = kova_wire::compact::ipc::ScreenControlKind;
using TaskResult = kova_wire::compact::ipc::TaskResult;

// The sending side of the outgoing queue (64 messages, drained by the writer).
using OutgoingSender = kova_rt::mpsc::Sender<AgentMessage>;

}  // namespace kova_host::agent
