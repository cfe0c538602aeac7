// The part of the daemon-wide service state that the child IPC server fills:
// the agents registry, the worker links table and the id counter, and the two
// services the server hands admitted children to (the console arbiter and the
// router of agent messages).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kova_host/ipc/auth.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_host::service {

namespace msg = kova_wire::compact::ipc;

// Senders to a child never wait: a value that finds its queue full or closed is dropped.
inline constexpr std::size_t kChildQueueCapacity = 256;

// The login session an admitted child serves.
struct GuiSession {
  std::string session_uuid;
  std::uint32_t uid = 0;
  std::uint32_t session_id = 0;
  bool operator==(const GuiSession&) const = default;
};

struct AgentPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  std::optional<bool> microphone;
  bool operator==(const AgentPermissions&) const = default;
};

struct AgentEntry {
  std::uint64_t agent_id = 0;
  std::optional<GuiSession> session;  // absent: the child is idle
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  AgentPermissions permissions;
  msg::ChildKind kind = msg::ChildKind::Gui;
  kova_rt::mpsc::Sender<msg::ServiceMessage> queue;
};

// An admitted worker's link socket and the capability it proved.
struct WorkerLink {
  std::string endpoint;
  ipc::auth::LaunchCapability link_key{};
  bool operator==(const WorkerLink&) const = default;
};

// The console arbiter as the server reaches it.
class ConsoleArbiter {
 public:
  virtual ~ConsoleArbiter() = default;
  virtual void agent_ready(const GuiSession& session, std::uint64_t agent_id) = 0;
  virtual void agent_gone(std::uint64_t agent_id) = 0;
};

// Where every message of an admitted child goes. Never waits.
class AgentRouter {
 public:
  virtual ~AgentRouter() = default;
  virtual void route_agent_message(std::uint64_t agent_id, msg::AgentMessage message) = 0;
};

struct ServiceState {
  // The state lock: held for short look-ups and changes, never across a wait.
  std::mutex m;
  std::map<std::uint64_t, AgentEntry> agents;
  std::map<std::uint32_t, WorkerLink> worker_links;  // by user id

  // Ids for agents and other requests of the state; the value before the increment.
  std::uint64_t next_id() { return id_counter.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> id_counter{1};

  std::shared_ptr<ConsoleArbiter> arbiter;
  std::shared_ptr<AgentRouter> router;
};

}  // namespace kova_host::service
